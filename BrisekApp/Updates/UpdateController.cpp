#include "BrisekApp/Updates/UpdateController.h"

#include <exception>
#include <utility>

#include "BrisekCore/Support/Url.h"

namespace brisek {

UpdateController::UpdateController(Blockers blockers, std::string updateHost, Shell& shell,
                                   UpdaterFramework framework)
    : blockers_(std::move(blockers)),
      updateHost_(std::move(updateHost)),
      shell_(shell),
      self_(std::make_shared<UpdateController*>(this)) {
  std::weak_ptr<UpdateController*> weak = self_;
  driver_ = std::make_shared<UpdateUserDriver>(std::move(framework.standardInterface));
  driver_->installWhenReady = [weak](std::function<void()> step) {
    if (auto self = weak.lock()) (*self)->installWhenReady(std::move(step));
  };
  // A failure to make or to start the updater is kept for the check item to show.
  try {
    updater_ = framework.makeUpdater(driver_, *this);
    updater_->observeState([weak] {
      if (auto self = weak.lock()) (*self)->changed();
    });
    updater_->start();
  } catch (const UpdaterError& error) {
    startError_ = error;
  } catch (const std::exception& error) {
    startError_ = UpdaterError(error.what());
  }
}

UpdateController::~UpdateController() {
  // The updater goes first: nothing of it may call back into a half-destroyed controller.
  self_.reset();
  updater_.reset();
}

void UpdateController::changed() {
  if (menuChanged_) menuChanged_();
}

void UpdateController::observeMenu(std::function<void()> changed) {
  menuChanged_ = std::move(changed);
}

void UpdateController::installWhenReady(std::function<void()> step) {
  std::vector<std::string> reasons = blockers_();
  if (reasons.empty()) {
    resumeInstallation_ = nullptr;
    changed();
    step();
    return;
  }
  resumeInstallation_ = std::move(step);
  changed();
  std::string informative;
  for (const std::string& reason : reasons) {
    if (!informative.empty()) informative += "\n";
    informative += reason;
  }
  informative += notReadyFollowUp;
  shell_.showAlert(Alert{notReadyMessage, std::move(informative), {continueButton}});
}

void UpdateController::check() {
  if (resumeInstallation_) {
    // Installs now, or shows the reasons again; the step stays until it runs.
    std::function<void()> step = resumeInstallation_;
    installWhenReady(std::move(step));
  } else if (startError_) {
    shell_.showAlert(Alert{startError_->what(), startError_->suggestion(), {}});
  } else if (updater_) {
    updater_->checkForUpdates();
  }
}

void UpdateController::toggleAutomaticChecks() {
  if (!updater_ || startError_) return;
  updater_->setAutomaticallyChecksForUpdates(!updater_->automaticallyChecksForUpdates());
  changed();
}

bool UpdateController::validateMenuItem(MenuItem& item) const {
  bool canCheck = updater_ && !startError_ && updater_->canCheckForUpdates();
  if (item.action == MenuItem::Action::toggleAutomaticChecks) {
    item.on = updater_ && !startError_ && updater_->automaticallyChecksForUpdates();
    item.enabled = !startError_;
  } else {
    item.title = resumeInstallation_ ? installTitle : checkTitle;
    item.enabled = resumeInstallation_ || startError_ || canCheck;
  }
  return item.enabled;
}

bool UpdateController::allowsDownload(std::string_view url, std::string_view updateHost) {
  // The scheme as written: the parser below lower-cases it.
  if (!url.starts_with("https://")) return false;
  std::optional<Url> parsed = Url::parse(url);
  return parsed && allowsDownload(*parsed, updateHost);
}

bool UpdateController::allowsDownload(const Url& url, std::string_view updateHost) {
  if (!url.text().starts_with("https://") || url.scheme() != "https") return false;
  if (url.host() != updateHost || url.user() || url.password()) return false;
  // A port of its own is another service on the host.
  if (url.port() && *url.port() != 443) return false;
  if (!url.path().starts_with(releasesPath)) return false;
  // The server decodes the path: an encoded dot segment or slash would lead out of the
  // releases folder although the path as written begins with it.
  for (const std::string& component : url.pathComponents()) {
    if (component == "/") continue;
    if (component == "." || component == ".." ||
        component.find_first_of("/\\") != std::string::npos) {
      return false;
    }
  }
  return true;
}

void UpdateController::mayProceed(const UpdateItem& item) {
  if (!item.downloadUrl || !allowsDownload(*item.downloadUrl, updateHost_)) throw BadUrlError();
}

bool UpdateController::shouldPostponeRelaunch(std::function<void()> install) {
  if (blockers_().empty()) return false;
  installWhenReady(std::move(install));
  return true;
}

void UpdateController::updateCycleFinished() {
  resumeInstallation_ = nullptr;
  changed();
}

}  // namespace brisek
