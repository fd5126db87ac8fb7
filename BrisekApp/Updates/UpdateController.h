#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekApp/Services/Services.h"
#include "BrisekApp/Updates/UpdateUserDriver.h"
#include "BrisekApp/Updates/Updater.h"

namespace brisek {

class Url;

/// What the update controller is made from besides its blockers: the updater's standard
/// interface and the way to make the updater around a user interface and a delegate.
struct UpdaterFramework {
  std::shared_ptr<UpdateUserInterface> standardInterface;
  std::function<std::unique_ptr<Updater>(std::shared_ptr<UpdateUserInterface> interface,
                                         UpdaterDelegate& delegate)>
      makeUpdater;
};

/// The program's side of updates: it makes and starts the updater, serves the two update items
/// of the menu, refuses any download that does not come over HTTPS from the update host under
/// "/releases/brisek/", and holds an installation back while `blockers` gives reasons against a
/// relaunch (unsaved editing, running library work). A held installation waits in
/// `resumeInstallation` and the check item then offers to try it again.
///
/// A start failure of the updater is kept silently and shown only when the user chooses the
/// check item; the automatic-checks item is then disabled for the rest of the run.
///
/// Main thread only. The alerts go through `shell`, which must outlive the controller.
class UpdateController : public UpdaterDelegate {
 public:
  using Blockers = std::function<std::vector<std::string>()>;

  static constexpr const char* checkTitle = "Проверить обновления…";
  static constexpr const char* installTitle = "Установить загруженное обновление…";
  static constexpr const char* notReadyMessage = "«Бризек» пока не готов к перезапуску";
  static constexpr const char* notReadyFollowUp =
      "\n\nЗатем выберите «Установить загруженное обновление…» в меню «Бризек».";
  static constexpr const char* continueButton = "Продолжить работу";
  /// Every download must lie under this path of the update host.
  static constexpr std::string_view releasesPath = "/releases/brisek/";

  /// Makes the user driver and the updater and starts the updater. `updateHost` is the one host
  /// downloads may come from.
  UpdateController(Blockers blockers, std::string updateHost, Shell& shell,
                   UpdaterFramework framework);
  ~UpdateController() override;
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  /// The check item: tries a waiting installation again, or shows the start error, or checks.
  void check();
  /// The automatic-checks item: switches the updater's setting.
  void toggleAutomaticChecks();

  /// An update item of the menu, as validation leaves it.
  struct MenuItem {
    enum class Action { check, toggleAutomaticChecks };
    Action action = Action::check;
    std::string title;
    bool enabled = false;
    /// The tick.
    bool on = false;
  };
  /// Sets the item's title (check item only), tick (automatic-checks item only) and enabled
  /// state; answers the enabled state.
  bool validateMenuItem(MenuItem& item) const;
  /// Called whenever validation may give another answer.
  void observeMenu(std::function<void()> changed);

  /// Runs `step` now when nothing holds it back; otherwise keeps it as the waiting installation
  /// and tells the user why in an alert.
  void installWhenReady(std::function<void()> step);

  /// Whether `url` (a download's address as the feed gave it) comes over "https" (written so)
  /// from exactly `updateHost` on the standard port, without a user name or password, under
  /// `releasesPath` (compared as written, and not leaving it through encoded dot segments).
  static bool allowsDownload(std::string_view url, std::string_view updateHost);
  /// The same for a parsed address, as each hop of a redirect is judged.
  static bool allowsDownload(const Url& url, std::string_view updateHost);

  // The updater's delegate.
  /// Throws `BadUrlError` unless `allowsDownload` holds for the item's download address.
  void mayProceed(const UpdateItem& item) override;
  /// True, with `install` waiting (and the alert shown), while `blockers` gives reasons.
  bool shouldPostponeRelaunch(std::function<void()> install) override;
  /// Forgets a waiting installation.
  void updateCycleFinished() override;

  /// An installation waits for the reasons against a relaunch to clear.
  bool waitingToInstall() const { return static_cast<bool>(resumeInstallation_); }
  /// The updater failed to start.
  bool startFailed() const { return startError_.has_value(); }

 private:
  void changed();

  Blockers blockers_;
  std::function<void()> resumeInstallation_;
  std::unique_ptr<Updater> updater_;
  std::optional<UpdaterError> startError_;

  std::string updateHost_;
  Shell& shell_;
  std::shared_ptr<UpdateUserDriver> driver_;
  std::function<void()> menuChanged_;
  /// Held weakly by the driver's and the updater's callbacks, which may outlive the controller.
  std::shared_ptr<UpdateController*> self_;
};

}  // namespace brisek
