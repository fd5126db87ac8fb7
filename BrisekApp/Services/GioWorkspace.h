#pragma once

#include <functional>

#include "BrisekApp/Services/Services.h"

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace brisek {

/// Opens files and links with the user's default applications through GIO (the desktop's
/// mimeapps.list and desktop entries). The shell gives it the display's launch context, so that
/// the application opens on the right screen with startup notification; without one GIO's own
/// serves.
///
/// A file is opened only when its content type opens as a document: programs, scripts and
/// desktop entries are refused (answered as not opened), so that a file from a disk is never run.
/// Nothing goes through a shell: GIO starts the application with an argument vector.
class GioWorkspace : public Workspace {
 public:
  /// Makes a new launch context for each launch (may give null); GIO takes it over.
  using LaunchContextFactory = std::function<GAppLaunchContext*()>;

  explicit GioWorkspace(LaunchContextFactory launchContext = nullptr)
      : launchContext_(std::move(launchContext)) {}

  /// Whether a file of `contentType` (a GIO content type; null: unknown) may be handed to its
  /// default application: false for programs, shared libraries, scripts and desktop entries.
  static bool opensAsDocument(const char* contentType);

  bool openURL(const std::string& url) override;
  void openFile(const std::filesystem::path& file, std::function<void(bool)> done) override;

 private:
  LaunchContextFactory launchContext_;
};

}  // namespace brisek
