// File search and duplicate sessions through the controller, over three disks of a user's media
// disk shape (the same tree presented as three volumes of their own identity, each registered in
// a library of 3,000 cards and scanned and published through the controller once):
//
//   FirstSearch      "filesSearch" with every index and snapshot let go before: the three
//                    snapshot loads and index builds, then the match, to the reply
//   EngineIndexes    the engine alone: the three stored snapshots loaded and indexed one after
//                    another on this thread
//   Search/KIND      a later "filesSearch" over the kept indexes, to the first page: a selective
//                    term, a common word, a single letter
//   Duplicates/name  "duplicatesSearch" by name and size over the kept indexes, to the first page
//
// The controller figures carry `stall_ms`, the longest gap of a 1 ms heartbeat on the main
// context while the request ran. FirstSearch carries `rows` (rows indexed) and
// `resident_per_row` (bytes of resident memory the indexes and what the session keeps add, per
// row, after the freed memory went back to the system), `index_bytes_per_row` (the indexes'
// own count) and `cached_snapshots_per_row` (the part of the resident figure that the snapshot
// cache holds). bench/catalog-sessions-vs-plocate.sh makes the tree and puts plocate beside it.
//
//   bench_catalog_sessions --tree=DIR [benchmark flags]

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "ControllerBench.h"
#include "QuietServices.h"

namespace {

using namespace brisek;
using namespace brisek::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int diskCount = 3;
constexpr std::size_t cardCount = 3000;

fs::path treeFolder;

Runtime& runtime() { return benchRuntime(); }

/// Resident bytes of the process, from /proc/self/statm.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

/// Folders of the first three levels of the tree, spread over it, as cards stand for them.
std::vector<std::string> cardFolders() {
  std::vector<std::string> all;
  for (auto it = fs::recursive_directory_iterator(treeFolder);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) continue;
    if (it.depth() >= 2) it.disable_recursion_pending();
    all.push_back(fs::relative(it->path(), treeFolder).string());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> picked;
  std::size_t step = std::max<std::size_t>(1, all.size() * diskCount / cardCount);
  for (std::size_t i = 0; i < all.size() * diskCount && picked.size() < cardCount; i += step) {
    picked.push_back(all[i % all.size()]);
  }
  return picked;
}

/// A controller with a library of three disks on the tree and 3,000 cards spread over them,
/// whose volumes are mounted and whose first scans have been published.
class Host {
 public:
  Host()
      : volumes_(std::make_shared<FolderVolumes>()),
        controller_(std::make_unique<Controller>(
            runtime(), Services{std::make_shared<ScriptedPanels>(), std::make_shared<NoShell>(),
                                std::make_shared<NoWorkspace>(), std::make_shared<MemoryDefaults>(),
                                std::make_shared<SystemMachine>(), volumes_})) {
    controller_->attachWindow(window_, page_);
    scratch_ = makeScratchFolder("brisek-bench-sessions-");
    std::unique_ptr<LibraryStore> store = LibraryStore::create(scratch_ / "Bench.brisek");
    std::vector<std::string> folders = cardFolders();
    store->update([&](Library& library) {
      for (int d = 0; d < diskCount; ++d) {
        Disk disk;
        disk.id = Uuid::random();
        disk.volumeID = "bench-sessions-" + std::to_string(d + 1);
        disk.name = "Медиа " + std::to_string(d + 1);
        library.disks.push_back(disk);
        disks_.push_back(disk);
      }
      for (std::size_t i = 0; i < folders.size(); ++i) {
        const Disk& disk = disks_[i % disks_.size()];
        Media card(disk.id, folders[i], fs::path(folders[i]).filename().string(),
                   "Автор " + std::to_string(i % 97), Topic("Кино", "Драма"), "Описание карточки.",
                   static_cast<std::int64_t>(i % 10 + 1), MediaStats(), EntryKind::folder);
        library.media.push_back(std::move(card));
      }
    });
    controller_->setLibrary(std::move(store));
    for (const Disk& disk : disks_) {
      volumes_->mount({disk.volumeID, treeFolder, disk.name, false, std::nullopt, ""});
    }
    controller_->updateVolumes(volumes_->mounted());
    runtime().runUntil(
        [&] { return controller_->initialChecks.empty() && controller_->jobs.empty(); },
        std::chrono::minutes(30));
    for (const Disk& disk : disks_) {
      if (!controller_->snapshotRevision.count(disk.id)) {
        auto error = controller_->errors.find(disk.id);
        failure = "the scan of " + disk.name + " failed: " +
                  (error != controller_->errors.end() ? error->second : "no snapshot");
      }
    }
  }
  ~Host() {
    controller_->stop();
    controller_.reset();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  static Host& shared() {
    static Host host;
    return host;
  }

  Controller& controller() { return *controller_; }
  const std::vector<Disk>& disks() const { return disks_; }

  /// Lets go of every index and every loaded snapshot, as after a start of the program.
  void forgetIndexes() {
    controller_->fileIndex.clear();
    controller_->fileResults.reset();
    controller_->duplicateResult.reset();
    controller_->snapshotCache.invalidate([](const Controller::SnapshotKey&) { return true; });
    runtime().runUntil([] { return runtime().idle(); }, std::chrono::minutes(1));
    ::malloc_trim(0);
  }

  std::string failure;

 private:
  std::shared_ptr<FolderVolumes> volumes_;
  std::shared_ptr<NoPage> page_ = std::make_shared<NoPage>();
  std::shared_ptr<NoWindow> window_ = std::make_shared<NoWindow>();
  std::unique_ptr<Controller> controller_;
  fs::path scratch_;
  std::vector<Disk> disks_;
};

std::string searchBody(const std::string& text) {
  json::Value body = json::Value::object();
  body["command"] = "filesSearch";
  body["query"] = json::Value::object();
  body["query"]["text"] = text;
  body["query"]["order"] = "name";
  return json::dump(body);
}

/// Runs one request: its time, the main thread's longest stall, and its reply.
std::optional<json::Value> timed(benchmark::State& state, const std::string& body) {
  MainContextHeartbeat heartbeat(runtime());
  Clock::time_point start = Clock::now();
  PageReply reply = requestReply(Host::shared().controller(), body, std::chrono::minutes(10));
  state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
  state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
  if (reply.error || !reply.value || reply.value->json == "null") {
    state.SkipWithError(reply.error.value_or("no value").c_str());
    return std::nullopt;
  }
  return json::parse(reply.value->json);
}

bool ready(benchmark::State& state) {
  if (!Host::shared().failure.empty()) {
    state.SkipWithError(Host::shared().failure.c_str());
    return false;
  }
  return true;
}

void FirstSearch(benchmark::State& state) {
  if (!ready(state)) return;
  Host& host = Host::shared();
  for (auto _ : state) {
    host.forgetIndexes();
    double before = residentBytes();
    std::optional<json::Value> page = timed(state, searchBody("björk 33"));
    if (!page) break;
    ::malloc_trim(0);
    double rows = 0, indexBytes = 0;
    for (const auto& [disk, entry] : host.controller().fileIndex) {
      if (!entry.index) continue;
      rows += static_cast<double>(entry.index->size());
      indexBytes += static_cast<double>(entry.index->memoryBytes());
    }
    state.counters["rows"] = rows;
    state.counters["resident_per_row"] = (residentBytes() - before) / rows;
    state.counters["index_bytes_per_row"] = indexBytes / rows;
    state.counters["matches"] = (*page)["page"]["total"].get<double>();
    // The share of the snapshot cache, which keeps the snapshots that the builds loaded as far
    // as its budget allows.
    double kept = residentBytes();
    host.controller().snapshotCache.invalidate([](const Controller::SnapshotKey&) { return true; });
    runtime().runUntil([] { return runtime().idle(); }, std::chrono::minutes(1));
    ::malloc_trim(0);
    state.counters["cached_snapshots_per_row"] = (kept - residentBytes()) / rows;
  }
}
BENCHMARK(FirstSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void EngineIndexes(benchmark::State& state) {
  if (!ready(state)) return;
  Host& host = Host::shared();
  fs::path folder = host.controller().store->snapshots();
  for (auto _ : state) {
    host.forgetIndexes();
    Clock::time_point start = Clock::now();
    std::size_t rows = 0;
    for (const Disk& disk : host.disks()) {
      std::optional<Snapshot> loaded = SnapshotStore::load(disk.id, folder);
      if (!loaded) {
        state.SkipWithError("a stored snapshot is missing");
        return;
      }
      FileCatalog::Index index = FileCatalog::Index::of(*loaded);
      rows += index.size();
      benchmark::DoNotOptimize(index);
    }
    state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
    state.counters["rows"] = static_cast<double>(rows);
  }
}
BENCHMARK(EngineIndexes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

/// Makes sure the three indexes are kept, without timing it.
bool indexed(benchmark::State& state) {
  if (!ready(state)) return false;
  if (Host::shared().controller().fileIndex.size() == diskCount) return true;
  PageReply reply =
      requestReply(Host::shared().controller(), searchBody("björk 33"), std::chrono::minutes(10));
  if (reply.error) state.SkipWithError(reply.error->c_str());
  return !reply.error;
}

void Search(benchmark::State& state, std::string text) {
  if (!indexed(state)) return;
  std::string body = searchBody(text);
  for (auto _ : state) {
    std::optional<json::Value> page = timed(state, body);
    if (!page) break;
    state.counters["matches"] = (*page)["page"]["total"].get<double>();
  }
}
// A selective term (an accented name and a number: about a thousand rows), a common word and a
// single letter (about a third of the rows).
BENCHMARK_CAPTURE(Search, selective, std::string("björk 33"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Search, word, std::string("концерт"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Search, letter, std::string("a"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void Duplicates(benchmark::State& state) {
  if (!indexed(state)) return;
  for (auto _ : state) {
    std::optional<json::Value> page =
        timed(state, R"({"command":"duplicatesSearch","mode":"name"})");
    if (!page) break;
    state.counters["groups"] = (*page)["total"].get<double>();
  }
}
BENCHMARK(Duplicates)
    ->Name("Duplicates/name")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--tree=", 7) == 0) treeFolder = argv[i] + 7;
  }
  if (treeFolder.empty()) {
    std::fprintf(stderr, "usage: bench_catalog_sessions --tree=DIR [benchmark flags]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
