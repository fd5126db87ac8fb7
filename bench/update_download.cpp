// An update cycle of a 200 MB release against the local HTTPS server: the feed read, the
// download streamed to disk while its digest is taken, the signature and digest checks, the
// unpacking and the exchange of the install folders. The figure that matters is memory: the
// growth of the peak resident size over the whole cycle, and the largest resident size seen
// while the download ran, each above the size before the cycle. Both must stay flat (a few
// MiB), whatever the size of the release.
//
// The server runs in this process and reads the archive from disk piece by piece, so that its
// own memory stays flat too.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "BrisekApp/Controller/MainContext.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Updates/FeedUpdater.h"
#include "BrisekApp/Updates/UpdateController.h"
#include "QuietServices.h"
#include "BrisekCore/Support/ChildProcess.h"
#include "App/ReleaseSigning.h"
#include "Metadata/HttpsTestServer.h"
#include "TempDir.h"

namespace {

using namespace brisek;
namespace fs = std::filesystem;

constexpr std::uint64_t payloadBytes = 200ull << 20;

/// A kernel figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::uint64_t statusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void writeInstall(const fs::path& folder, const std::string& version, std::uint64_t dataBytes) {
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "share/brisek");
  std::ofstream(folder / FeedUpdater::installMarker);
  std::ofstream(folder / FeedUpdater::programPath) << "#!/bin/sh\necho " << version << "\n";
  fs::permissions(folder / FeedUpdater::programPath, fs::perms::owner_all);
  // Data that does not compress, as the program's libraries and resources barely do.
  std::ofstream data(folder / "share/brisek/data", std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t written = 0; written < dataBytes; written += block.size() * 8) {
    for (auto& word : block) word = random();
    data.write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(
                   std::min<std::uint64_t>(block.size() * 8, dataBytes - written)));
  }
}

class SilentInterface : public UpdateUserInterface {
 public:
  void showCheckingForUpdates(std::function<void()>) override {}
  void showUpdateFound(const UpdateItem&, UpdateStage,
                       std::function<void(UpdateChoice)> reply) override {
    MainContext::post([reply] { reply(UpdateChoice::install); });
  }
  void showUpdateNotFound() override { failed = "no update found"; }
  void showDownloadStarted(std::function<void()>) override {}
  void showDownloadProgress(std::uint64_t, std::uint64_t) override {
    downloadPeak = std::max(downloadPeak, statusBytes("VmRSS"));
  }
  void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override {
    MainContext::post([reply] { reply(UpdateChoice::install); });
  }
  void showInstalling() override {}
  void showUpdaterError(const UpdaterError& error) override {
    failed = std::string(error.what()) + ": " + error.suggestion();
  }
  void dismissUpdateInstallation() override {}

  std::uint64_t downloadPeak = 0;
  std::string failed;
};

void updateCycle(benchmark::State& state) {
  Runtime& runtime = Runtime::standard();
  runtime.adoptCurrentThread();
  test::TempDir dir;
  test::HttpsTestServer server;
  test::ReleaseKey key;

  // The release: an install folder with 200 MB of data, packed as the maker packs it.
  writeInstall(dir.path() / "release", "9.0.0", payloadBytes);
  fs::path archive = dir.path() / "release.tar.gz";
  ChildProcess::Options packing;
  packing.timeLimit = std::chrono::minutes(5);
  auto packed =
      ChildProcess::run("/usr/bin/tar",
                        {"--create", "--use-compress-program=gzip -1", "--file", archive.string(),
                         "--directory", (dir.path() / "release").string(), "."},
                        packing);
  fs::remove_all(dir.path() / "release");
  if (!packed || packed->exitStatus != 0) {
    state.SkipWithError("the release could not be packed");
    return;
  }
  UpdateItem release;
  release.version = "9.0.0";
  release.size = fs::file_size(archive);
  release.sha256 = test::sha256HexOfFile(archive);
  release.signature = key.sign(FeedUpdater::signedText(release));
  std::string feed =
      std::string("{\"releases\":[{\"version\":\"9.0.0\",\"url\":\"https://") +
      test::HttpsTestServer::updateHost +
      "/releases/brisek/brisek-9.0.0.tar.gz\",\"size\":" + std::to_string(release.size) +
      ",\"sha256\":\"" + release.sha256 + "\",\"signature\":\"" + release.signature + "\"}]}";
  server.setHandler([&](const test::HttpsTestServer::Request& request) {
    if (request.path().ends_with("feed.json")) return test::HttpsTestServer::Response::json(feed);
    test::HttpsTestServer::Response response;
    response.bodyFile = archive;
    return response;
  });

  UpdateSettings settings = UpdateSettings::standard();
  MetadataSettings transport = server.settings();
  settings.updateHost = test::HttpsTestServer::updateHost;
  settings.publicKey = key.publicKey();
  settings.currentVersion = "1.0.0";
  settings.installFolder = dir.path() / "Brisek";
  settings.trustedCertificates = transport.trustedCertificates;
  settings.connectTo = transport.connectTo;

  double growthMiB = 0;
  double downloadGrowthMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(*settings.installFolder);
    writeInstall(*settings.installFolder, "1.0.0", 1 << 20);
    auto interface = std::make_shared<SilentInterface>();
    MemoryDefaults defaults;
    bench::NoShell shell;
    bool relaunched = false;
    FeedUpdater* updater = nullptr;
    UpdaterFramework framework;
    framework.standardInterface = interface;
    framework.makeUpdater = [&](std::shared_ptr<UpdateUserInterface> driver,
                                UpdaterDelegate& delegate) {
      auto made = std::make_unique<FeedUpdater>(settings, std::move(driver), delegate, defaults,
                                                [&](const fs::path&) { relaunched = true; });
      updater = made.get();
      return made;
    };
    UpdateController controller([] { return std::vector<std::string>{}; }, settings.updateHost,
                                shell, std::move(framework));
    MainContext::drain();
    resetPeak();
    std::uint64_t before = statusBytes("VmRSS");
    state.ResumeTiming();

    controller.check();
    MainContext::runUntil([&] { return relaunched || updater->canCheckForUpdates(); },
                          std::chrono::minutes(5));

    state.PauseTiming();
    if (!relaunched) {
      state.SkipWithError(("the update was not installed: " + interface->failed).c_str());
      break;
    }
    growthMiB = std::max(growthMiB, static_cast<double>(statusBytes("VmHWM") - before) / (1 << 20));
    if (interface->downloadPeak > before) {
      downloadGrowthMiB = std::max(
          downloadGrowthMiB, static_cast<double>(interface->downloadPeak - before) / (1 << 20));
    }
    state.ResumeTiming();
  }
  // Let the removal of the old install finish before the folder goes.
  MainContext::runUntil([] { return false; }, std::chrono::milliseconds(500));
  state.counters["peakGrowthMiB"] = growthMiB;
  state.counters["downloadGrowthMiB"] = downloadGrowthMiB;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadBytes));
}
BENCHMARK(updateCycle)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
