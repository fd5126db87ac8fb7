#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "App/FakeServices.h"
#include "App/MainThreadFixture.h"
#include "App/ReleaseSigning.h"
#include "BrisekApp/Controller/MainContext.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Updates/FeedUpdater.h"
#include "BrisekApp/Updates/UpdateController.h"
#include "BrisekCore/Support/ChildProcess.h"
#include "Metadata/HttpsTestServer.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using test::HttpsTestServer;

// The stream is a temporary, so the file is flushed and closed by the time the function returns
// and can be packed or read at once.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// An install folder of the program: the marker, the program and one data file.
void makeInstall(const fs::path& folder, const std::string& version) {
  writeFile(folder / FeedUpdater::installMarker, "");
  writeFile(folder / FeedUpdater::programPath, "#!/bin/sh\necho " + version + "\n");
  // The program is a shell script and needs the execute bit; tar records the mode in the archive
  // along with the contents.
  fs::permissions(folder / FeedUpdater::programPath, fs::perms::owner_all);
  // The tests read this file to tell which version stands in the install folder.
  writeFile(folder / "share/brisek/version", version);
}

/// The standard interface, answering every prompt with the test's choices a turn later, as a
/// user would.
class ScriptedInterface : public UpdateUserInterface {
 public:
  void showCheckingForUpdates(std::function<void()>) override { shown.push_back("checking"); }
  void showUpdateFound(const UpdateItem& item, UpdateStage,
                       std::function<void(UpdateChoice)> reply) override {
    shown.push_back("found " + item.version);
    // The choice is copied when the prompt appears, so changing `onFound` afterwards affects only
    // later prompts.
    MainContext::post([reply, choice = onFound] { reply(choice); });
  }
  void showUpdateNotFound() override { shown.push_back("not found"); }
  void showDownloadStarted(std::function<void()>) override { shown.push_back("download"); }
  void showDownloadProgress(std::uint64_t received, std::uint64_t) override {
    // Only the latest figure is kept; after a full download it must equal the size of the archive.
    lastProgress = received;
  }
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override {
    shown.push_back("ready");
    MainContext::post([reply, choice = onReady] { reply(choice); });
  }
  void showInstalling() override { shown.push_back("installing"); }
  void showUpdaterError(const UpdaterError& error) override {
    shown.push_back(std::string("error: ") + error.what());
  }
  void dismissUpdateInstallation() override {}

  UpdateChoice onFound = UpdateChoice::install;
  UpdateChoice onReady = UpdateChoice::install;
  std::vector<std::string> shown;
  std::uint64_t lastProgress = 0;
};

class FeedUpdaterTest : public test::MainThreadTest {
 public:  // the table of refusals changes the fixture through a reference to it
  void SetUp() override {
    MainThreadTest::SetUp();
    installFolder = dir.path() / "Brisek";
    makeInstall(installFolder, "1.0.0");
    makeInstall(dir.path() / "release", "9.0.0");
    fs::path archivePath = dir.path() / "release.tar.gz";
    // Packing "." from inside the release folder makes the entries relative to it, so the archive
    // holds "bin" and "share" with no enclosing "release" folder.
    auto packed = ChildProcess::run("/usr/bin/tar",
                                    {"--create", "--gzip", "--file", archivePath.string(),
                                     "--directory", (dir.path() / "release").string(), "."},
                                    ChildProcess::Options{});
    ASSERT_TRUE(packed && packed->exitStatus == 0);
    archive = readFile(archivePath);
    release.sha256 = test::sha256HexOfFile(archivePath);
    // The bytes are in memory now. Removing the folder and the archive leaves the install as the
    // only entry in `dir`, which a later count of the entries relies on.
    fs::remove_all(dir.path() / "release");
    fs::remove(archivePath);
    release.version = "9.0.0";
    release.downloadUrl = std::string("https://") + HttpsTestServer::updateHost +
                          "/releases/brisek/brisek-9.0.0.tar.gz";
    release.size = archive.size();
    // The signature is made from the filled-in release, so it comes after the version, address,
    // hash and size. A test that changes a signed field afterwards must sign again to keep the
    // release valid.
    release.signature = key.sign(FeedUpdater::signedText(release));
    // Kept apart from `archive` so that a test can send other bytes than those that were hashed
    // and signed.
    served = archive;
    // The handler reads the fixture on each request, so changes made after `SetUp` reach the next
    // check without restarting the server.
    server.setHandler([this](const HttpsTestServer::Request& request) {
      if (request.path() == "/releases/brisek/feed.json") {
        return HttpsTestServer::Response::json(feed());
      }
      if (request.path() == "/releases/brisek/brisek-9.0.0.tar.gz") {
        if (redirect) return HttpsTestServer::Response::redirect(*redirect);
        return HttpsTestServer::Response{200, {}, served};
      }
      return HttpsTestServer::Response{404, {}, "not found"};
    });
  }
  // The controller goes before the base class tears down. Left to the member destructors, it would
  // outlive that step.
  void TearDown() override {
    controller.reset();
    MainThreadTest::TearDown();
  }

  // The feed starts with an older release that has only a version and a size, so the updater has
  // to pass over an incomplete entry to reach the real one. Without a download address the "url"
  // member is left out altogether, not sent empty.
  std::string feed() const {
    std::string url = release.downloadUrl ? "\"url\":\"" + *release.downloadUrl + "\"," : "";
    return "{\"releases\":[{\"version\":\"0.5.0\",\"size\":1},{\"version\":\"" + release.version +
           "\"," + url + "\"size\":" + std::to_string(release.size) + ",\"sha256\":\"" +
           release.sha256 + "\",\"signature\":\"" + release.signature + "\"}]}";
  }

  UpdateSettings settings() const {
    UpdateSettings settings = UpdateSettings::standard();
    MetadataSettings transport = server.settings();
    settings.updateHost = HttpsTestServer::updateHost;
    settings.publicKey = key.publicKey();
    settings.currentVersion = "1.0.0";
    settings.installFolder = installFolder;
    // This is 16,777,216 bytes; the table of refusals offers a release one byte larger.
    settings.largestDownload = 1 << 24;
    // The certificates and the connection target come from the test server, so requests for the
    // update host arrive there over HTTPS.
    settings.trustedCertificates = transport.trustedCertificates;
    settings.connectTo = transport.connectTo;
    return settings;
  }

  // Builds a controller whose updater is created through the framework's factory, as the program
  // would do it, but with the test's interface, defaults and relaunch callback.
  void make(UpdateSettings settings) {
    UpdaterFramework framework;
    framework.standardInterface = interface;
    framework.makeUpdater = [this, settings](std::shared_ptr<UpdateUserInterface> driver,
                                             UpdaterDelegate& delegate) {
      auto made =
          std::make_unique<FeedUpdater>(settings, std::move(driver), delegate, defaults,
                                        [this](const fs::path& program) { relaunched = program; });
      // Ownership passes to the caller of the factory. The plain pointer kept here lets tests
      // reach the updater and is usable only while that owner lives.
      updater = made.get();
      return made;
    };
    // The reasons are read through the callback each time they are asked for, so a test can block
    // or release an installation after the controller is made.
    controller = std::make_unique<UpdateController>(
        [this] { return reasons; }, HttpsTestServer::updateHost, shell, std::move(framework));
  }

  /// Chooses the check item and waits for the cycle to end.
  void checkAndWait() {
    controller->check();
    // A cycle can come to rest in two ways: the updater is ready for another check, or the
    // download is held until the installation is allowed. In the second state `canCheckForUpdates`
    // stays false, so waiting for it alone would not end.
    pumpUntil([&] { return updater->canCheckForUpdates() || controller->waitingToInstall(); });
  }
  /// Waits until no staging folder is left beside the install.
  void expectNoStagingLeft() {
    // Staging folders are made next to the install folder, which is why `dir` is scanned. The scan
    // repeats because their removal need not be finished when the cycle ends.
    pumpUntil([&] {
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with(".pending-update-")) return false;
      }
      return true;
    });
  }
  // Both halves matter: the old files are still in place, and no relaunch was asked for.
  void expectOldInstall() {
    EXPECT_EQ(readFile(installFolder / "share/brisek/version"), "1.0.0");
    EXPECT_FALSE(relaunched);
  }
  bool archiveRequested() const {
    for (const auto& request : server.requests()) {
      if (request.path().ends_with(".tar.gz")) return true;
    }
    return false;
  }

  test::TempDir dir;
  HttpsTestServer server;
  test::ReleaseKey key;
  fs::path installFolder;
  std::string archive;
  std::string served;
  std::optional<std::string> redirect;
  UpdateItem release;
  std::vector<std::string> reasons;
  MemoryDefaults defaults;
  test::FakeShell shell;
  std::shared_ptr<ScriptedInterface> interface = std::make_shared<ScriptedInterface>();
  // Not owned; `make` sets it, and it dangles once the controller is reset.
  FeedUpdater* updater = nullptr;
  std::unique_ptr<UpdateController> controller;
  // Stays empty until the updater asks for a relaunch, and then holds the path of the program to
  // start.
  std::optional<fs::path> relaunched;
};

TEST_F(FeedUpdaterTest, SignedReleaseReplacesTheInstallFolderAndRelaunches) {
  make(settings());
  ASSERT_FALSE(controller->startFailed());
  // The inode number identifies the folder itself, so comparing it before and after tells a
  // swapped folder from one whose files were overwritten.
  struct stat before {};
  ::stat(installFolder.c_str(), &before);
  checkAndWait();
  EXPECT_EQ(interface->shown, (std::vector<std::string>{"checking", "found 9.0.0", "download",
                                                        "ready", "installing"}));
  EXPECT_EQ(interface->lastProgress, archive.size());
  ASSERT_TRUE(relaunched);
  EXPECT_EQ(*relaunched, installFolder / "bin/brisek");
  EXPECT_EQ(readFile(installFolder / "share/brisek/version"), "9.0.0");
  EXPECT_EQ(readFile(installFolder / "bin/brisek"), "#!/bin/sh\necho 9.0.0\n");
  struct stat after {};
  ::stat(installFolder.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino) << "the folder was put in place whole, not rewritten";
  expectNoStagingLeft();
  // `SetUp` left only the install in `dir`, so a count of one rules out a leftover backup as well
  // as a leftover staging folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "the old install is gone";

  // Now the running version: nothing newer.
  interface->shown.clear();
  // The updater still holds the settings from `make`, where the current version is 1.0.0, although
  // the folder now contains 9.0.0. An equal version is not newer, so the check ends before the
  // signature, now out of date, can matter.
  release.version = "1.0.0";
  checkAndWait();
  EXPECT_EQ(interface->shown, (std::vector<std::string>{"checking", "not found"}));
}

TEST_F(FeedUpdaterTest, RefusedReleasesLeaveTheInstallUntouched) {
  // `arrange` spoils one thing in a valid release, `error` is the last message the user must see,
  // and `downloads` says whether the archive may have been requested by then.
  struct Case {
    const char* name;
    std::function<void(FeedUpdaterTest&)> arrange;
    const char* error;
    bool downloads;
  };
  // The two messages mark two stages. A bad signature, address or size is refused from the feed
  // alone, with no archive request. A redirect, extra bytes or altered bytes can only show during
  // the transfer, so those rows expect a download that fails.
  const Case cases[] = {
      {"signed by another key",
       [](FeedUpdaterTest& t) {
         // A fresh key signs the unchanged release, so the signature is well formed but does not
         // match the public key in the settings.
         t.release.signature = test::ReleaseKey().sign(FeedUpdater::signedText(t.release));
       },
       "Обновление отклонено", false},
      {"signature of another version", [](FeedUpdaterTest& t) { t.release.version = "9.0.1"; },
       "Обновление отклонено", false},
      {"plain HTTP",
       [](FeedUpdaterTest& t) {
         t.release.downloadUrl = std::string("http://") + HttpsTestServer::updateHost +
                                 "/releases/brisek/brisek-9.0.0.tar.gz";
       },
       "Обновление отклонено", false},
      {"without a download address", [](FeedUpdaterTest& t) { t.release.downloadUrl.reset(); },
       "Обновление отклонено", false},
      {"redirect off the update host",
       [](FeedUpdaterTest& t) {
         t.redirect = "https://elsewhere.test/releases/brisek/brisek-9.0.0.tar.gz";
       },
       "Не удалось загрузить обновление", true},
      {"more bytes than signed",
       [](FeedUpdaterTest& t) { t.served = t.archive + std::string(4096, 'x'); },
       "Не удалось загрузить обновление", true},
      {"other bytes than signed",
       [](FeedUpdaterTest& t) {
         t.served = t.archive;
         // One flipped bit in the middle keeps the length equal to the signed size, so only the
         // hash can reveal the change.
         t.served[t.served.size() / 2] ^= 1;
       },
       "Не удалось загрузить обновление", true},
      {"larger than allowed",
       [](FeedUpdaterTest& t) {
         // The size is 16,777,217 against a limit of 16,777,216. Signing again with the right key
         // keeps the signature valid, so the limit alone causes the refusal.
         t.release.size = (std::uint64_t{1} << 24) + 1;
         t.release.signature = t.key.sign(FeedUpdater::signedText(t.release));
       },
       "Обновление отклонено", false},
  };
  // Each row starts from this untouched copy; otherwise the damage of one row would carry over and
  // hide what the next one tests.
  UpdateItem signedRelease = release;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release = signedRelease;
    served = archive;
    redirect.reset();
    interface->shown.clear();
    c.arrange(*this);
    // The server's list of requests grows over all rows, so this index marks where the current row
    // begins.
    std::size_t requestsBefore = server.requests().size();
    make(settings());
    checkAndWait();
    ASSERT_FALSE(interface->shown.empty());
    EXPECT_EQ(interface->shown.back(), std::string("error: ") + c.error);
    expectOldInstall();
    expectNoStagingLeft();
    bool downloaded = false;
    auto requests = server.requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
      downloaded = downloaded || requests[i].path().ends_with(".tar.gz");
      EXPECT_EQ(requests[i].host(), HttpsTestServer::updateHost) << requests[i].target;
    }
    EXPECT_EQ(downloaded, c.downloads);
    // `make` builds the new controller before assigning it over the old one. Resetting here keeps
    // two from existing at once, and `updater` is not used again until `make` sets it.
    controller.reset();
  }
}

TEST_F(FeedUpdaterTest, InstallWaitsWhileLibraryWorkRunsAndTheMenuItemFinishesIt) {
  make(settings());
  // Any reason in the list holds back the installation, but not the check or the download.
  reasons = {"Дождитесь завершения работы с библиотекой или отмените слепок."};
  checkAndWait();
  ASSERT_TRUE(controller->waitingToInstall());
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].message, "«Бризек» пока не готов к перезапуску");
  expectOldInstall();
  EXPECT_FALSE(updater->canCheckForUpdates()) << "the cycle waits with its download";

  reasons.clear();
  // While an installation waits, the same menu command resumes it instead of starting a new check.
  controller->check();
  // `checkAndWait` would not do here, because its condition is also met by an installation that is
  // still waiting.
  pumpUntil([&] { return relaunched.has_value(); });
  EXPECT_EQ(readFile(installFolder / "share/brisek/version"), "9.0.0");
  EXPECT_EQ(shell.alerts.size(), 1u);
  EXPECT_FALSE(controller->waitingToInstall());
  expectNoStagingLeft();
}

TEST_F(FeedUpdaterTest, SkippedVersionIsPassedOverByChecksOfTheUpdatersOwn) {
  make(settings());
  interface->onFound = UpdateChoice::skip;
  checkAndWait();
  EXPECT_EQ(defaults.string(FeedUpdater::skippedVersionKey), "9.0.0");
  // Skipping ends the cycle at the prompt, before the archive is requested.
  EXPECT_FALSE(archiveRequested());

  interface->shown.clear();
  updater->checkInBackground();
  pumpUntil([&] { return updater->canCheckForUpdates(); });
  // The skipped version is still the newest in the feed, yet a check by the updater itself shows
  // nothing, not even that it is checking.
  EXPECT_TRUE(interface->shown.empty());
  // The user's own check still offers it.
  interface->onFound = UpdateChoice::dismiss;
  checkAndWait();
  EXPECT_EQ(interface->shown, (std::vector<std::string>{"checking", "found 9.0.0"}));
  expectOldInstall();
}

TEST_F(FeedUpdaterTest, AutomaticChecksAreAUserSettingAndShowOnlyWhatTheyFind) {
  UpdateSettings soon = settings();
  // Shortens the wait for the first automatic check. It has to be set before `make`, which copies
  // the settings.
  soon.firstAutomaticCheck = std::chrono::seconds(1);
  make(soon);
  interface->onFound = UpdateChoice::dismiss;
  EXPECT_FALSE(updater->automaticallyChecksForUpdates()) << "off until the user turns it on";
  controller->toggleAutomaticChecks();
  EXPECT_EQ(defaults.string(FeedUpdater::automaticChecksKey), "true");
  // The updater is also ready before the first check begins, so readiness alone would end the wait
  // too early. The log must have an entry first, and then readiness means that the dismissed
  // prompt is finished.
  pumpUntil([&] { return !interface->shown.empty() && updater->canCheckForUpdates(); });
  // There is no "checking" line, unlike in a check that the user starts.
  EXPECT_EQ(interface->shown, std::vector<std::string>{"found 9.0.0"});
  controller->toggleAutomaticChecks();
  EXPECT_EQ(defaults.string(FeedUpdater::automaticChecksKey), "false");
}

TEST_F(FeedUpdaterTest, AnInstallWithoutTheMarkerCannotStartAndSaysSoOnCheck) {
  // The marker has to be gone before `make`, because the updater is started there and the failure
  // is already known when it returns.
  fs::remove(installFolder / FeedUpdater::installMarker);
  make(settings());
  EXPECT_TRUE(controller->startFailed());
  // The failed start stays silent; the user is told only on asking for a check.
  EXPECT_TRUE(shell.alerts.empty());
  controller->check();
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].message, "Обновления недоступны");
  EXPECT_NE(shell.alerts[0].informative.find("менеджером пакетов"), std::string::npos);
  // The refusal is decided locally, without contacting the update host.
  EXPECT_TRUE(server.requests().empty());
}

// Parts compare as numbers, so 1.10.0 beats 1.9.9 because 10 > 9, although "10" sorts before "9"
// as text. A missing part counts as zero: 1.0.1 is newer than 1.0, but 1.0.0 equals it. A version
// with an empty or non-numeric part is never newer, even when it starts with a larger number, as
// "2.0-beta" and "2..0" do.
TEST(FeedUpdaterVersions, DottedNumbersCompareByValue) {
  EXPECT_TRUE(FeedUpdater::isNewer("1.10.0", "1.9.9"));
  EXPECT_TRUE(FeedUpdater::isNewer("1.0.1", "1.0"));
  EXPECT_FALSE(FeedUpdater::isNewer("1.0.0", "1.0"));
  EXPECT_FALSE(FeedUpdater::isNewer("0.9", "1.0"));
  EXPECT_FALSE(FeedUpdater::isNewer("2.0-beta", "1.0"));
  EXPECT_FALSE(FeedUpdater::isNewer("2..0", "1.0"));
  EXPECT_FALSE(FeedUpdater::isNewer("", "1.0"));
}

}  // namespace
}  // namespace brisek
