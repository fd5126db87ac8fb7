#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekApp/Controller/Task.h"
#include "BrisekApp/Services/Services.h"
#include "BrisekApp/Updates/Updater.h"

typedef struct _GSource GSource;

namespace brisek {

class HttpSession;

/// Where updates come from and what they are checked against. `standard()` gives the program's
/// values; tests point the host at a local server, trust its certificate and sign with a key of
/// their own.
struct UpdateSettings {
  /// The one host of the feed and of every download.
  std::string updateHost;
  /// The feed's path on the update host.
  std::string feedPath;
  /// The raw 32 bytes of the Ed25519 public key that signs every release.
  std::string publicKey;
  /// The running program's version.
  std::string currentVersion;
  /// The self-contained install folder to update; absent: the folder of the running program
  /// (the folder above the "bin" folder that holds it).
  std::optional<std::filesystem::path> installFolder;
  /// The largest download accepted, whatever the feed says.
  std::uint64_t largestDownload = 0;
  /// Automatic checks: the first one this long after start, then one per interval.
  std::chrono::seconds firstAutomaticCheck{0};
  std::chrono::seconds automaticCheckInterval{0};
  /// As in `MetadataSettings`: a PEM file of trusted certificates in place of the system's
  /// roots, and libcurl connect-to overrides; tests only.
  std::optional<std::filesystem::path> trustedCertificates;
  std::vector<std::string> connectTo;

  static UpdateSettings standard();
  /// "https://" + host + feed path.
  std::string feedUrl() const;
};

/// The updater of a self-contained install of the program: a folder of its own holding
/// "bin/brisek" and the marker file `installMarker`, which release archives carry and
/// packages of the system do not.
///
/// A cycle: the JSON feed is read over HTTPS from the update host; the newest release above the
/// running version is offered when the delegate lets it proceed and its Ed25519 signature (over
/// its version, size and SHA-256 digest) holds; on the user's choice its archive is downloaded
/// beside the install folder into a ".pending-update-" folder, its size and digest checked, and
/// only then unpacked there; on the user's second choice (unless the delegate postpones it) the
/// unpacked folder takes the install folder's place in one atomic exchange of names, the old
/// folder is removed and `relaunch` is called with the new program. Every failure removes the
/// staging folder and leaves the install folder as it was.
///
/// Network, disk and signature work runs on workers; everything else, and every call of the
/// interface, the delegate and `relaunch`, on the main thread. The delegate, the interface and
/// the defaults must outlive the updater.
class FeedUpdater : public Updater {
 public:
  static constexpr const char* automaticChecksKey = "automaticUpdateChecks";
  static constexpr const char* skippedVersionKey = "skippedUpdateVersion";
  static constexpr const char* installMarker = ".brisek-install";
  /// The program inside an install folder.
  static constexpr const char* programPath = "bin/brisek";

  FeedUpdater(UpdateSettings settings, std::shared_ptr<UpdateUserInterface> interface,
              UpdaterDelegate& delegate, UserDefaults& defaults,
              std::function<void(const std::filesystem::path& program)> relaunch);
  ~FeedUpdater() override;
  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  /// Throws `UpdaterError` when the program is no self-contained install (installed by the
  /// system's package manager, or run from its build folder) or its folder cannot be replaced.
  void start() override;
  void checkForUpdates() override;
  bool canCheckForUpdates() const override;
  bool automaticallyChecksForUpdates() const override;
  void setAutomaticallyChecksForUpdates(bool on) override;
  void observeState(std::function<void()> changed) override;

  /// A check of its own, as the automatic checks make it: it shows nothing unless it finds a
  /// release that was not skipped.
  void checkInBackground();
  /// The install folder found by `start`.
  const std::optional<std::filesystem::path>& installFolder() const { return installFolder_; }

  /// The text a release's signature signs.
  static std::string signedText(const UpdateItem& item);
  /// Whether `version` (dotted numbers) comes after `than`; false when either is not of that
  /// form.
  static bool isNewer(std::string_view version, std::string_view than);

 private:
  void beginCycle(bool userInitiated);
  void onFeed(std::optional<UpdateItem> item);
  void onFoundChoice(UpdateChoice choice);
  void onUnpacked();
  void onReadyChoice(UpdateChoice choice);
  void installNow();
  /// Ends the cycle after `failure`: a cancellation quietly, an error shown to the user.
  void fail(std::exception_ptr failure);
  void endCycle();
  void cancelCycle();
  void changed();
  void scheduleAutomaticChecks();
  void stopTimer();
  /// `reply` for the current cycle only, and only once.
  std::function<void(UpdateChoice)> guarded(void (FeedUpdater::*reply)(UpdateChoice));
  std::function<void()> guardedStep(void (FeedUpdater::*step)());
  /// Runs `work` on a worker for the current cycle; its value goes to `next`, its error to
  /// `fail`; nothing happens when the cycle has ended meanwhile.
  template <class R>
  void runStep(std::function<R(std::stop_token)> work, std::function<void(R)> next);

  UpdateSettings settings_;
  std::shared_ptr<UpdateUserInterface> interface_;
  UpdaterDelegate& delegate_;
  UserDefaults& defaults_;
  std::function<void(const std::filesystem::path&)> relaunch_;
  std::shared_ptr<HttpSession> session_;

  std::optional<std::filesystem::path> installFolder_;
  bool busy_ = false;
  bool userInitiated_ = false;
  /// Advanced at the start and end of every cycle: a reply or a step of another cycle is late.
  std::uint64_t cycle_ = 0;
  std::optional<UpdateItem> item_;
  std::optional<std::filesystem::path> staging_;
  std::optional<Task<void>> step_;
  std::function<void()> stateChanged_;
  /// The next automatic check.
  GSource* timer_ = nullptr;
  /// Held weakly by everything that may call back after the updater is gone.
  std::shared_ptr<FeedUpdater*> self_;
};

}  // namespace brisek
