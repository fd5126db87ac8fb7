/*
 * Installs, once per process, a GLib log writer that either drops a message or passes it to GLib's
 * default writer.
 */
#include "BrisekCore/Support/LibraryMessages.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brisek {

namespace {

bool verbose = false;  // set once, before the writer is installed

GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  // The level is a bit mask that may carry other flags, so the error bit is tested alone.
  if (verbose || (level & G_LOG_LEVEL_ERROR) != 0) {
    return g_log_writer_default(level, fields, count, data);
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void LibraryMessages::route() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* setting = std::getenv("BRISEK_DEBUG_MESSAGES");
    verbose = setting != nullptr && *setting != '\0' && std::strcmp(setting, "0") != 0;
    // GLib allows this call only once per process, hence the once flag.
    g_log_set_writer_func(write, nullptr, nullptr);
  });
}

}  // namespace brisek
