#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/FakeServices.h"
#include "BrisekApp/Updates/UpdateController.h"

namespace brisek {
namespace {

using test::FakeShell;

const std::string editing = "Сохраните изменения или закройте открытое редактирование.";
const std::string libraryWork = "Дождитесь завершения работы с библиотекой или отмените слепок.";

/// The standard interface: records what was shown and keeps the replies for the test to give.
class RecordingInterface : public UpdateUserInterface {
 public:
  void showCheckingForUpdates(std::function<void()>) override { shown.push_back("checking"); }
  void showUpdateFound(const UpdateItem&, UpdateStage,
                       std::function<void(UpdateChoice)> reply) override {
    shown.push_back("found");
    this->reply = std::move(reply);
  }
  void showUpdateNotFound() override { shown.push_back("not found"); }
  void showDownloadStarted(std::function<void()>) override { shown.push_back("download"); }
  void showDownloadProgress(std::uint64_t, std::uint64_t) override {}
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override {
    shown.push_back("ready");
    this->reply = std::move(reply);
  }
  void showInstalling() override { shown.push_back("installing"); }
  void showUpdaterError(const UpdaterError& error) override { shown.push_back(error.what()); }
  void dismissUpdateInstallation() override {}

  std::vector<std::string> shown;
  std::function<void(UpdateChoice)> reply;
};

class FakeUpdater : public Updater {
 public:
  void start() override {
    if (startFailure) throw *startFailure;
  }
  void checkForUpdates() override { ++checks; }
  bool canCheckForUpdates() const override { return canCheck; }
  bool automaticallyChecksForUpdates() const override { return automatic; }
  void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
  void observeState(std::function<void()>) override {}

  std::optional<UpdaterError> startFailure;
  bool canCheck = true;
  bool automatic = false;
  int checks = 0;
  std::shared_ptr<UpdateUserInterface> interface;
  UpdaterDelegate* delegate = nullptr;
};

class UpdateControllerTest : public ::testing::Test {
 protected:
  /// Makes the controller over a fake updater, which is kept in `updater`.
  void make(std::optional<UpdaterError> startFailure = std::nullopt) {
    UpdaterFramework framework;
    framework.standardInterface = standard;
    framework.makeUpdater = [this, startFailure](std::shared_ptr<UpdateUserInterface> interface,
                                                 UpdaterDelegate& delegate) {
      auto fake = std::make_unique<FakeUpdater>();
      fake->startFailure = startFailure;
      fake->interface = std::move(interface);
      fake->delegate = &delegate;
      updater = fake.get();
      return fake;
    };
    controller = std::make_unique<UpdateController>([this] { return reasons; }, "updates.test",
                                                    shell, std::move(framework));
  }

  UpdateController::MenuItem item(UpdateController::MenuItem::Action action) {
    UpdateController::MenuItem item;
    item.action = action;
    controller->validateMenuItem(item);
    return item;
  }
  UpdateController::MenuItem checkItem() { return item(UpdateController::MenuItem::Action::check); }
  UpdateController::MenuItem automaticItem() {
    return item(UpdateController::MenuItem::Action::toggleAutomaticChecks);
  }

  std::vector<std::string> reasons;
  FakeShell shell;
  std::shared_ptr<RecordingInterface> standard = std::make_shared<RecordingInterface>();
  FakeUpdater* updater = nullptr;
  std::unique_ptr<UpdateController> controller;
};

TEST_F(UpdateControllerTest, DownloadCheckAcceptsOnlyHttpsFromTheUpdateHostUnderTheReleases) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.test/releases/brisek/brisek-1.2.0.tar.gz", true},
      {"https://updates.test:443/releases/brisek/brisek-1.2.0.tar.gz", true},
      {"https://updates.test/releases/brisek/a%20b.tar.gz", true},
      // Scheme, compared as written.
      {"http://updates.test/releases/brisek/brisek-1.2.0.tar.gz", false},
      {"HTTPS://updates.test/releases/brisek/brisek-1.2.0.tar.gz", false},
      {"ftp://updates.test/releases/brisek/brisek-1.2.0.tar.gz", false},
      // Host, compared exactly.
      {"https://Updates.test/releases/brisek/x.tar.gz", false},
      {"https://updates.test./releases/brisek/x.tar.gz", false},
      {"https://other.test/releases/brisek/x.tar.gz", false},
      {"https://updates.test.other.test/releases/brisek/x.tar.gz", false},
      {"https://other.test/x#@updates.test/releases/brisek/x.tar.gz", false},
      // User information.
      {"https://user@updates.test/releases/brisek/x.tar.gz", false},
      {"https://:secret@updates.test/releases/brisek/x.tar.gz", false},
      {"https://user:secret@updates.test/releases/brisek/x.tar.gz", false},
      // Another port is another service.
      {"https://updates.test:8443/releases/brisek/x.tar.gz", false},
      // The path prefix, with its trailing slash, as written.
      {"https://updates.test/releases/brisek", false},
      {"https://updates.test/releases/brisekx/x.tar.gz", false},
      {"https://updates.test/releases/Brisek/x.tar.gz", false},
      {"https://updates.test/other/releases/brisek/x.tar.gz", false},
      {"https://updates.test/%72eleases/brisek/x.tar.gz", false},
      {"https://updates.test/releases%2Fbrisek/x.tar.gz", false},
      // Ways out of the releases folder once the server decodes the path.
      {"https://updates.test/releases/brisek/../other/x.tar.gz", false},
      {"https://updates.test/releases/brisek/%2e%2e/%2E%2E/x.tar.gz", false},
      {"https://updates.test/releases/brisek/a%2F..%2F..%2Fx.tar.gz", false},
      {"updates.test/releases/brisek/x.tar.gz", false},
      {"", false},
  };
  make();
  for (const Case& c : cases) {
    UpdateItem offered;
    offered.downloadUrl = c.url;
    if (c.allowed) {
      EXPECT_NO_THROW(controller->mayProceed(offered)) << c.url;
    } else {
      EXPECT_THROW(controller->mayProceed(offered), BadUrlError) << c.url;
    }
  }
  UpdateItem withoutUrl;
  EXPECT_THROW(controller->mayProceed(withoutUrl), BadUrlError);
}

TEST_F(UpdateControllerTest, InstallationWaitsForTheReasonsAndTheMenuItemTriesItAgain) {
  make();
  updater->canCheck = false;  // a cycle runs: only the waiting step keeps the item enabled
  reasons = {editing, libraryWork};
  int installed = 0;
  controller->installWhenReady([&] { ++installed; });
  EXPECT_EQ(installed, 0);
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].message, "«Бризек» пока не готов к перезапуску");
  EXPECT_EQ(shell.alerts[0].informative,
            editing + "\n" + libraryWork +
                "\n\nЗатем выберите «Установить загруженное обновление…» в меню «Бризек».");
  EXPECT_EQ(shell.alerts[0].buttons, std::vector<std::string>{"Продолжить работу"});
  EXPECT_EQ(checkItem().title, "Установить загруженное обновление…");
  EXPECT_TRUE(checkItem().enabled);

  // Still busy: the same alert again, nothing installed, the updater not asked to check.
  reasons = {libraryWork};
  controller->check();
  EXPECT_EQ(installed, 0);
  ASSERT_EQ(shell.alerts.size(), 2u);
  EXPECT_EQ(
      shell.alerts[1].informative,
      libraryWork + "\n\nЗатем выберите «Установить загруженное обновление…» в меню «Бризек».");

  // The work ended: the item installs without a further alert.
  reasons.clear();
  controller->check();
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(shell.alerts.size(), 2u);
  EXPECT_EQ(updater->checks, 0);
  EXPECT_FALSE(controller->waitingToInstall());
  EXPECT_EQ(checkItem().title, "Проверить обновления…");
  EXPECT_FALSE(checkItem().enabled);

  // Without reasons a step runs at once.
  controller->installWhenReady([&] { ++installed; });
  EXPECT_EQ(installed, 2);
  EXPECT_EQ(shell.alerts.size(), 2u);
}

TEST_F(UpdateControllerTest, RelaunchIsPostponedWhileReasonsExistAndTheCycleEndForgetsIt) {
  make();
  int installed = 0;
  EXPECT_FALSE(updater->delegate->shouldPostponeRelaunch([&] { ++installed; }));
  EXPECT_EQ(installed, 0) << "the updater runs the step itself when it is not postponed";
  EXPECT_TRUE(shell.alerts.empty());

  reasons = {libraryWork};
  EXPECT_TRUE(updater->delegate->shouldPostponeRelaunch([&] { ++installed; }));
  EXPECT_TRUE(controller->waitingToInstall());
  EXPECT_EQ(shell.alerts.size(), 1u);
  updater->delegate->updateCycleFinished();
  EXPECT_FALSE(controller->waitingToInstall());
  reasons.clear();
  controller->check();
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(updater->checks, 1) << "with nothing waiting the item checks again";
}

TEST_F(UpdateControllerTest, MenuItemsFollowTheUpdaterTheWaitingStepAndTheStartError) {
  make();
  for (bool canCheck : {true, false}) {
    updater->canCheck = canCheck;
    EXPECT_EQ(checkItem().title, "Проверить обновления…");
    EXPECT_EQ(checkItem().enabled, canCheck);
  }
  for (bool automatic : {true, false}) {
    updater->automatic = automatic;
    EXPECT_EQ(automaticItem().on, automatic);
    EXPECT_TRUE(automaticItem().enabled);
  }
  controller->toggleAutomaticChecks();
  EXPECT_TRUE(updater->automatic);
  EXPECT_TRUE(automaticItem().on);
  controller->toggleAutomaticChecks();
  EXPECT_FALSE(updater->automatic);

  controller->check();
  EXPECT_EQ(updater->checks, 1);
}

TEST_F(UpdateControllerTest, StartErrorIsShownOnlyWhenTheUserChoosesCheck) {
  make(UpdaterError("Обновления недоступны", "Установлено менеджером пакетов."));
  EXPECT_TRUE(controller->startFailed());
  EXPECT_TRUE(shell.alerts.empty()) << "kept silently at start";
  updater->canCheck = false;
  EXPECT_TRUE(checkItem().enabled);
  EXPECT_EQ(checkItem().title, "Проверить обновления…");
  updater->automatic = true;
  EXPECT_FALSE(automaticItem().enabled);

  controller->check();
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].message, "Обновления недоступны");
  EXPECT_EQ(shell.alerts[0].informative, "Установлено менеджером пакетов.");
  EXPECT_EQ(updater->checks, 0);
  controller->toggleAutomaticChecks();
  EXPECT_TRUE(updater->automatic) << "the disabled item changes nothing";
}

TEST_F(UpdateControllerTest, UserDriverPassesSkipAndDismissOnAndRoutesInstallThroughTheReasons) {
  make();
  reasons = {editing};
  std::vector<UpdateChoice> replies;
  auto record = [&](UpdateChoice choice) { replies.push_back(choice); };
  UpdateUserInterface& driver = *updater->interface;

  // Ready to install: skip and dismiss at once even while reasons exist.
  for (UpdateChoice choice : {UpdateChoice::skip, UpdateChoice::dismiss}) {
    driver.showReadyToInstallAndRelaunch(record);
    standard->reply(choice);
    EXPECT_EQ(replies.back(), choice);
  }
  EXPECT_TRUE(shell.alerts.empty());
  // Install waits for the reasons, then the menu item gives the reply.
  replies.clear();
  driver.showReadyToInstallAndRelaunch(record);
  standard->reply(UpdateChoice::install);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(shell.alerts.size(), 1u);
  EXPECT_TRUE(controller->waitingToInstall());
  reasons.clear();
  controller->check();
  EXPECT_EQ(replies, std::vector<UpdateChoice>{UpdateChoice::install});

  // Update found: only an install of an update already being installed is routed.
  reasons = {editing};
  replies.clear();
  for (UpdateStage stage : {UpdateStage::notDownloaded, UpdateStage::downloaded}) {
    driver.showUpdateFound(UpdateItem{}, stage, record);
    standard->reply(UpdateChoice::install);
  }
  EXPECT_EQ(replies, std::vector<UpdateChoice>(2, UpdateChoice::install));
  driver.showUpdateFound(UpdateItem{}, UpdateStage::installing, record);
  standard->reply(UpdateChoice::dismiss);
  EXPECT_EQ(replies.back(), UpdateChoice::dismiss);
  replies.clear();
  driver.showUpdateFound(UpdateItem{}, UpdateStage::installing, record);
  standard->reply(UpdateChoice::install);
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(controller->waitingToInstall());
}

}  // namespace
}  // namespace brisek
