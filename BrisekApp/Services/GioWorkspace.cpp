#include "BrisekApp/Services/GioWorkspace.h"

#include <gio/gio.h>


namespace brisek {

namespace {

GAppLaunchContext* makeContext(const GioWorkspace::LaunchContextFactory& factory) {
  return factory ? factory() : nullptr;
}

struct PendingLaunch {
  std::function<void(bool)> done;
  GAppLaunchContext* context;
};

}  // namespace

bool GioWorkspace::openURL(const std::string& url) {
  GAppLaunchContext* context = makeContext(launchContext_);
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  if (error != nullptr) g_error_free(error);
  if (context != nullptr) g_object_unref(context);
  return launched != FALSE;
}

void GioWorkspace::openFile(const std::filesystem::path& file, std::function<void(bool)> done) {
  GFile* location = g_file_new_for_path(file.c_str());
  gchar* uri = g_file_get_uri(location);
  g_object_unref(location);
  auto* pending = new PendingLaunch{std::move(done), makeContext(launchContext_)};
  // The answer comes in the thread's default main context, on a later turn.
  g_app_info_launch_default_for_uri_async(
      uri, pending->context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* launch = static_cast<PendingLaunch*>(data);
        GError* error = nullptr;
        gboolean launched = g_app_info_launch_default_for_uri_finish(result, &error);
        if (error != nullptr) g_error_free(error);
        if (launch->context != nullptr) g_object_unref(launch->context);
        launch->done(launched != FALSE);
        delete launch;
      },
      pending);
  g_free(uri);
}

}  // namespace brisek
