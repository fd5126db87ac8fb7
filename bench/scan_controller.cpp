// Disk scans through the controller on a user's media disk, beside the engine alone.
//
//   first        a registered disk without a snapshot, with 3,000 cards on it, mounted: its
//                first check, the full scan, staging, the volume re-check and the publish with
//                the cards brought up to date, to the moment the page could read it
//   engine       `brisek-engine scan DIR --save FILE` of the same tree, as a child process
//   incremental  a rescan after files changed in 10 folders, from the "scan" request to the
//                publish (the first scan of the run, made once, is not timed)
//   page, reveal "snapshotPage" of the largest folder and "snapshotReveal" of the deepest file
//                of the published snapshot, from the request to its reply
//
// Every controller figure carries `stall_ms`, the longest gap of a 1 ms heartbeat on the main
// context while it ran: how long the main thread was busy at worst. The tree and the engine are
// named by flags; bench/scan_controller.sh makes the tree and runs the two sides alternately.
//
//   bench_scan_controller --tree=DIR --engine=PATH [benchmark flags]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "ControllerBench.h"
#include "EngineScan.h"
#include "QuietServices.h"

namespace {

using namespace brisek;
using namespace brisek::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* identity = "bench-scan-0001";

fs::path treeFolder;
std::string engineProgram;

fs::path scratchFolder() {
  static fs::path folder = makeScratchFolder("brisek-bench-scanctl-");
  return folder;
}

/// Folders of the tree that cards stand for, as a user's library has them: up to `cardCount`
/// folders of the first three levels, spread over the tree. Listed once.
constexpr std::size_t cardCount = 3000;

const std::vector<std::string>& cardFolders() {
  static const std::vector<std::string> chosen = [] {
    std::vector<std::string> all;
    for (auto it = fs::recursive_directory_iterator(treeFolder);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory()) continue;
      if (it.depth() >= 2) it.disable_recursion_pending();
      all.push_back(fs::relative(it->path(), treeFolder).string());
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> picked;
    std::size_t step = std::max<std::size_t>(1, all.size() / cardCount);
    for (std::size_t i = 0; i < all.size() && picked.size() < cardCount; i += step) {
      picked.push_back(all[i]);
    }
    return picked;
  }();
  return chosen;
}

/// A controller with a new library in the scratch folder, in which the tree's volume is a
/// registered disk (without a snapshot yet) with a card for each of `cardFolders()`, with the
/// fields a user fills in. `mount()` presents the tree as a mounted volume, as the program has
/// it once the volume is discovered: the disk's first check then starts its first scan.
class Host {
 public:
  Host()
      : volumes_(std::make_shared<FolderVolumes>()),
        page_(std::make_shared<NoPage>()),
        window_(std::make_shared<NoWindow>()),
        controller_(std::make_unique<Controller>(
            runtime(), Services{std::make_shared<ScriptedPanels>(), std::make_shared<NoShell>(),
                                std::make_shared<NoWorkspace>(), std::make_shared<MemoryDefaults>(),
                                std::make_shared<SystemMachine>(), volumes_})) {
    controller_->attachWindow(window_, page_);
    library_ = scratchFolder() / ("library-" + Uuid::random().text() + ".brisek");
    std::unique_ptr<LibraryStore> store = LibraryStore::create(library_);
    disk_.id = Uuid::random();
    disk_.volumeID = identity;
    disk_.name = "Медиа";
    const std::string description(
        "Фильм о людях, которые ищут дорогу домой после долгих лет в чужой стране. "
        "Режиссёр снимал его три года в горах и на побережье; в ролях актёры местных театров. "
        "Смотрели вместе в прошлом году, пересмотреть с комментариями.");
    store->update([&](Library& library) {
      library.disks.push_back(disk_);
      std::size_t i = 0;
      for (const std::string& folder : cardFolders()) {
        std::string title = fs::path(folder).filename().string();
        Media card(disk_.id, folder, title.empty() ? "Без названия" : title,
                   "Автор " + std::to_string(i % 97),
                   Topic("Кино", i % 7 == 0 ? "Драма" : "Комедия"), description,
                   static_cast<std::int64_t>(i % 10 + 1), MediaStats(), EntryKind::folder);
        card.notes.emplace_back("Заметка к карточке " + std::to_string(i), Date::now());
        library.media.push_back(std::move(card));
        ++i;
      }
    });
    controller_->setLibrary(std::move(store));
  }
  ~Host() {
    controller_->stop();
    controller_.reset();
    std::error_code ignored;
    fs::remove_all(library_, ignored);
  }

  void mount() {
    volumes_->mount({identity, treeFolder, "Медиа", false, std::nullopt, ""});
    controller_->updateVolumes(volumes_->mounted());
  }

  const Uuid& disk() const { return disk_.id; }

  static Runtime& runtime() { return benchRuntime(); }

  Controller& controller() { return *controller_; }

  /// Runs the main context until no first check and no scan runs.
  bool waitForScans() {
    return runtime().runUntil(
        [&] { return controller_->initialChecks.empty() && controller_->jobs.empty(); },
        std::chrono::minutes(20));
  }

  /// Sends one request through the page bridge and runs the main context until its reply.
  PageReply request(const std::string& body) {
    return requestReply(*controller_, body, std::chrono::minutes(20));
  }

  /// The disk's error text, when it has one.
  std::optional<std::string> diskError(const Uuid& disk) const {
    auto it = controller_->errors.find(disk);
    if (it == controller_->errors.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<FolderVolumes> volumes_;
  std::shared_ptr<NoPage> page_;
  std::shared_ptr<NoWindow> window_;
  std::unique_ptr<Controller> controller_;
  fs::path library_;
  Disk disk_;
};

void FirstScan(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<Host>();
    MainContextHeartbeat heartbeat(Host::runtime());
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    host->mount();
    Uuid disk = host->disk();
    bool ended = host->waitForScans();
    double elapsed = milliseconds(Clock::now() - start);
    state.SetIterationTime(elapsed / 1000);
    state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
    state.PauseTiming();
    if (!ended || host->diskError(disk) || !host->controller().snapshotRevision.count(disk)) {
      state.SkipWithError(("the first scan failed: " + host->diskError(disk).value_or("")).c_str());
    }
    SharedSnapshot published =
        host->controller().snapshotCache.ready(host->controller().snapshotKey(disk));
    if (published) state.counters["entries"] = static_cast<double>(published->entryCount());
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(FirstScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void EngineScanSave(benchmark::State& state) {
  engineScanSave(state, treeFolder, engineProgram, scratchFolder() / "engine.json");
}
BENCHMARK(EngineScanSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

/// One controller for the rescans and the snapshot commands: its first scan is made once.
class Published {
 public:
  static Published& shared() {
    static Published published;
    return published;
  }

  Host host;
  Uuid disk;
  std::vector<fs::path> changedFolders;
  fs::path largestFolder;
  std::string largestFolderPath;
  std::string deepestFile;
  int round = 0;
  /// Whether the shared controller was made (its round files are then removed at the end).
  static inline bool made = false;

  /// The file of the current round in a changed folder; the names are this run's own.
  fs::path roundFile(const fs::path& folder) const {
    return folder / ("bench-" + runName + "-" + std::to_string(round) + ".txt");
  }
  /// Removes the files of the current round, leaving the tree as it was.
  void removeRound() const {
    if (round == 0) return;
    for (const fs::path& folder : changedFolders) {
      std::error_code ignored;
      fs::remove(roundFile(folder), ignored);
    }
  }

 private:
  std::string runName = Uuid::random().text().substr(0, 8);

 private:
  Published() {
    made = true;
    host.mount();
    disk = host.disk();
    host.waitForScans();
    SharedSnapshot snapshot =
        host.controller().snapshotCache.ready(host.controller().snapshotKey(disk));
    if (!snapshot) return;
    // Ten folders spread over the tree, the folder with the most children, the deepest file.
    // The changed folders are leaf folders (no folder inside), as a user changes them: a film's
    // folder gets its subtitles, an album a cover. Service folders are left alone.
    std::size_t most = 0;
    snapshot->forEachChildren([&](std::string_view folder, const Snapshot::ChildList& list) {
      if (!folder.empty() && list.size() > most) {
        most = list.size();
        largestFolderPath = std::string(folder);
      }
    });
    std::vector<std::string> folders;
    std::unordered_set<std::string> parents;
    std::size_t depth = 0;
    snapshot->forEachEntry([&](std::string_view path, const Entry& entry) {
      std::size_t slash = path.rfind('/');
      if (entry.isFolder()) {
        folders.emplace_back(path);
        if (slash != std::string_view::npos) parents.emplace(path.substr(0, slash));
        return;
      }
      std::size_t levels = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
      if (levels > depth) {
        depth = levels;
        deepestFile = std::string(path);
      }
    });
    auto ordinary = [](const std::string& path) {
      return !path.starts_with('.') && !path.starts_with('$') &&
             path.find("/.") == std::string::npos && path.find("/$") == std::string::npos &&
             path.find("System Volume Information") == std::string::npos &&
             path.find("__MACOSX") == std::string::npos;
    };
    std::erase_if(folders, [&](const std::string& folder) {
      return parents.count(folder) != 0 || !ordinary(folder);
    });
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> chosen;
    for (std::size_t i = folders.size() / 20; i < folders.size() && chosen.size() < 10;
         i += folders.size() / 10) {
      chosen.push_back(folders[i]);
    }
    for (const auto& folder : chosen) changedFolders.push_back(treeFolder / folder);
  }
};

void IncrementalRescan(benchmark::State& state) {
  Published& published = Published::shared();
  Host& host = published.host;
  if (published.changedFolders.size() != 10) {
    state.SkipWithError("the first scan failed");
    return;
  }
  std::string scan = R"({"command":"scan","id":")" + published.disk.text() + "\"}";
  for (auto _ : state) {
    state.PauseTiming();
    // A new file in each folder, and the last round's removed.
    published.removeRound();
    ++published.round;
    for (const fs::path& folder : published.changedFolders) {
      std::ofstream(published.roundFile(folder)) << "x";
    }
    MainContextHeartbeat heartbeat(Host::runtime());
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    host.request(scan);
    host.waitForScans();
    double elapsed = milliseconds(Clock::now() - start);
    state.SetIterationTime(elapsed / 1000);
    state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
    auto changes = host.controller().completedScans.find(published.disk);
    if (host.diskError(published.disk) || changes == host.controller().completedScans.end() ||
        changes->second.mode != SnapshotChanges::Mode::incremental) {
      state.SkipWithError(
          ("not an incremental rescan: " + host.diskError(published.disk).value_or("")).c_str());
    } else {
      state.counters["added"] = static_cast<double>(changes->second.added);
      state.counters["removed"] = static_cast<double>(changes->second.removed);
    }
  }
}
BENCHMARK(IncrementalRescan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void SnapshotCommand(benchmark::State& state, const char* which) {
  Published& published = Published::shared();
  Host& host = published.host;
  if (published.largestFolderPath.empty()) {
    state.SkipWithError("the first scan failed");
    return;
  }
  json::Value body{{"command", which}, {"id", published.disk.text()}};
  body["path"] = std::string(which) == std::string("snapshotPage") ? published.largestFolderPath
                                                                   : published.deepestFile;
  std::string text = body.dump();
  if (host.request(text).error) {
    state.SkipWithError("the command failed");
    return;
  }
  MainContextHeartbeat heartbeat(Host::runtime());
  double slowest = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    PageReply reply = host.request(text);
    double elapsed = milliseconds(Clock::now() - start);
    slowest = std::max(slowest, elapsed);
    state.SetIterationTime(elapsed / 1000);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["slowest_ms"] = slowest;
  state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
}
BENCHMARK_CAPTURE(SnapshotCommand, page, "snapshotPage")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SnapshotCommand, reveal, "snapshotReveal")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument.starts_with("--tree=")) {
      treeFolder = fs::absolute(std::string(argument.substr(7)));
    } else if (argument.starts_with("--engine=")) {
      engineProgram = std::string(argument.substr(9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (treeFolder.empty() || !fs::is_directory(treeFolder)) {
    std::fprintf(stderr, "usage: bench_scan_controller --tree=DIR [--engine=PATH] [flags]\n");
    return 2;
  }
  Host::runtime();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (engineProgram.empty()) {
    std::fprintf(stderr, "no --engine: the engine's side is skipped\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  if (Published::made) Published::shared().removeRound();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratchFolder(), ignored);
  // The shared controller's work may still hold worker threads; the static objects are left.
  std::fflush(stdout);
  std::_Exit(0);
}
