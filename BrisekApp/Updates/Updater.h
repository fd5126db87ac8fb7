#pragma once

// The update machinery as the program sees it: an updater that checks a feed, downloads and
// installs releases, a standard user interface through which it talks to the user, and a
// delegate through which the program decides what it may do. `UpdateController` is the
// program's side; `FeedUpdater` is the updater; the GTK dialogs are the standard interface.
//
// Every call here, in both directions, is made on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace brisek {

/// One release offered by the feed.
struct UpdateItem {
  /// The release's version, dotted numbers ("1.4.2").
  std::string version;
  /// The address of its download, as the feed gives it; absent when the feed gives none.
  std::optional<std::string> downloadUrl;
  /// The download's size in bytes.
  std::uint64_t size = 0;
  /// The SHA-256 digest of the download, 64 lower-case hex digits.
  std::string sha256;
  /// The release's Ed25519 signature, base64.
  std::string signature;
};

/// The user's answer to an update prompt.
enum class UpdateChoice {
  install,
  /// Not this version: automatic checks pass it over from now on.
  skip,
  /// Not now.
  dismiss,
};

/// How far an offered update has come when it is shown.
enum class UpdateStage {
  notDownloaded,
  downloaded,
  /// Downloaded and being installed.
  installing,
};

/// An error of the updater that the user may read: `what()` is the message, `suggestion` what
/// to do about it (may be empty).
class UpdaterError : public std::runtime_error {
 public:
  UpdaterError(const std::string& message, std::string suggestion = {})
      : std::runtime_error(message), suggestion_(std::move(suggestion)) {}
  const std::string& suggestion() const { return suggestion_; }

 private:
  std::string suggestion_;
};

/// A download address that is refused; the update is not downloaded.
class BadUrlError : public std::runtime_error {
 public:
  BadUrlError() : std::runtime_error("bad URL") {}
};

/// The updater's standard user interface. Every reply is called at most once, on the main
/// thread, never inside the call that showed the prompt.
class UpdateUserInterface {
 public:
  virtual ~UpdateUserInterface() = default;
  /// A check the user asked for has begun; `cancel` ends it.
  virtual void showCheckingForUpdates(std::function<void()> cancel) = 0;
  /// A newer release was found.
  virtual void showUpdateFound(const UpdateItem& item, UpdateStage stage,
                               std::function<void(UpdateChoice)> reply) = 0;
  /// A check the user asked for found nothing newer.
  virtual void showUpdateNotFound() = 0;
  /// The download has begun; `cancel` ends it.
  virtual void showDownloadStarted(std::function<void()> cancel) = 0;
  /// Bytes of the download received so far, of `expected`.
  virtual void showDownloadProgress(std::uint64_t received, std::uint64_t expected) = 0;
  /// The release is downloaded, verified and unpacked: install it and relaunch now?
  virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
  /// The release is being put into place.
  virtual void showInstalling() = 0;
  /// The update cycle failed; says why.
  virtual void showUpdaterError(const UpdaterError& error) = 0;
  /// The update cycle ended: whatever the interface still shows goes away.
  virtual void dismissUpdateInstallation() = 0;
};

/// The program's side of the updater's decisions.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  /// May the offered update be downloaded? Returns, or throws `BadUrlError` to refuse it.
  virtual void mayProceed(const UpdateItem& item) = 0;
  /// The release is in place of the old one once `install` has run; answers true to postpone
  /// that (the program runs `install` later itself), false to let the updater run it now.
  virtual bool shouldPostponeRelaunch(std::function<void()> install) = 0;
  /// The update cycle ended, however it ended.
  virtual void updateCycleFinished() = 0;
};

/// The updater.
class Updater {
 public:
  virtual ~Updater() = default;
  /// Starts the updater: from now on it may check by itself. Throws `UpdaterError` when it
  /// cannot work here; it then does nothing else.
  virtual void start() = 0;
  /// A check the user asked for: its interface is shown from here on.
  virtual void checkForUpdates() = 0;
  /// Whether a check may begin now (false while a cycle runs, or before a successful start).
  virtual bool canCheckForUpdates() const = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  /// Called whenever `canCheckForUpdates` or `automaticallyChecksForUpdates` may have changed.
  virtual void observeState(std::function<void()> changed) = 0;
};

}  // namespace brisek
