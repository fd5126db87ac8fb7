#include "BrisekApp/Services/GioWorkspace.h"

#include <gio/gio.h>

#include <array>

namespace brisek {

namespace {

GAppLaunchContext* makeContext(const GioWorkspace::LaunchContextFactory& factory) {
  return factory ? factory() : nullptr;
}

struct PendingLaunch {
  std::function<void(bool)> done;
  GAppLaunchContext* context = nullptr;
  GFile* file = nullptr;
  ~PendingLaunch() {
    if (context != nullptr) g_object_unref(context);
    if (file != nullptr) g_object_unref(file);
  }
};

// Hands the file to its default application, once its content type has been found to be one
// that opens as a document.
void launch(PendingLaunch* pending) {
  gchar* uri = g_file_get_uri(pending->file);
  // The answer comes in the thread's default main context, on a later turn.
  g_app_info_launch_default_for_uri_async(
      uri, pending->context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* launch = static_cast<PendingLaunch*>(data);
        GError* error = nullptr;
        gboolean launched = g_app_info_launch_default_for_uri_finish(result, &error);
        if (error != nullptr) g_error_free(error);
        auto done = std::move(launch->done);
        delete launch;
        done(launched != FALSE);
      },
      pending);
  g_free(uri);
}

}  // namespace

bool GioWorkspace::opensAsDocument(const char* contentType) {
  if (contentType == nullptr) return false;
  // Programs, libraries, scripts and desktop entries: their default "application" may be the
  // program loader or a launcher, and a file from a disk is never run.
  static constexpr std::array<const char*, 8> programs = {
      "application/x-executable", "application/x-pie-executable",
      "application/x-sharedlib",  "application/x-shellscript",
      "application/x-desktop",    "application/x-ms-dos-executable",
      "application/x-msdownload", "application/vnd.microsoft.portable-executable",
  };
  for (const char* program : programs) {
    if (g_content_type_is_a(contentType, program)) return false;
  }
  return true;
}

bool GioWorkspace::openURL(const std::string& url) {
  GAppLaunchContext* context = makeContext(launchContext_);
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  if (error != nullptr) g_error_free(error);
  if (context != nullptr) g_object_unref(context);
  return launched != FALSE;
}

void GioWorkspace::openFile(const std::filesystem::path& file, std::function<void(bool)> done) {
  auto* pending = new PendingLaunch{std::move(done), makeContext(launchContext_),
                                    g_file_new_for_path(file.c_str())};
  // The content type is read from the item itself (its name, and its first bytes where the name
  // does not tell), without following a link, in GIO's own threads.
  g_file_query_info_async(
      pending->file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
      G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<PendingLaunch*>(data);
        GFileInfo* info = g_file_query_info_finish(G_FILE(source), result, nullptr);
        bool document = info != nullptr &&
                        g_file_info_get_file_type(info) != G_FILE_TYPE_SYMBOLIC_LINK &&
                        opensAsDocument(g_file_info_get_content_type(info));
        if (info != nullptr) g_object_unref(info);
        if (document) {
          launch(pending);
          return;
        }
        auto done = std::move(pending->done);
        delete pending;
        done(false);
      },
      pending);
}

}  // namespace brisek
