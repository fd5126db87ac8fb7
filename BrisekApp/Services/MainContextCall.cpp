/*
 * Wraps a function in a one-shot GLib source, which owns a heap copy of it and deletes that once
 * removed.
 */
#include "BrisekApp/Services/MainContextCall.h"

#include <glib.h>

namespace brisek {

void invokeLater(GMainContext* context, std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busier sources could hold the work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace brisek
