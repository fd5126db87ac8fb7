// Importing a catalogue selection through the controller, on a generated media disk of
// 1,000,000 entries (films, music, photos and books, Russian and accented names, some stored
// decomposed) registered in a library of 3,000 cards:
//
//   preview_include  "filesPreviewImport" of 100,000 ticked locations spread over the disk,
//                    from the request text to the reply (reading the request included); the
//                    first round loads the disk's snapshot, later ones find it in the cache
//   preview_include_cold  the same, each round with the snapshot not loaded yet
//   preview_all      "filesPreviewImport" with "all" over a search that matched every entry
//                    (1,000,000 matches), less 1,000 unticked ones
//   import           "importCatalogFiles" of a kept plan of 10,000 entries, saved in one write
//                    of "library.json" (the disk is not connected: no covers are read)
//
// Every figure carries `stall_ms`, the longest gap of a 1 ms heartbeat on the main context while
// the request ran.
//
//   bench_catalogue_import --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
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
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "CatalogueTree.h"
#include "ControllerBench.h"
#include "QuietServices.h"

namespace {

using namespace brisek;
using namespace brisek::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t diskEntries = 1'000'000;

Runtime& runtime() { return benchRuntime(); }

/// The generated disk as a snapshot, with its paths in walk order.
struct GeneratedDisk {
  Snapshot snapshot{Date{800'000'000}, Entry{}};
  std::vector<std::string> paths;

  GeneratedDisk() {
    Entry root;
    root.kind = EntryKind::folder;
    snapshot = Snapshot(Date{800'000'000}, root);
    std::map<std::string, std::vector<std::string>> children;
    std::unordered_set<std::string> seen;
    generateDisk(0, diskEntries, [&](const GeneratedEntry& generated) {
      // The generator may repeat a name in a folder; a disk holds it once.
      if (!seen.insert(generated.path).second) return;
      Entry entry;
      entry.path = generated.path;
      entry.name = generated.name;
      entry.kind = generated.kind;
      entry.modified = Date{700'000'000};
      entry.stats.bytes = generated.bytes;
      entry.stats.files = generated.kind == EntryKind::folder ? 0 : 1;
      auto slash = entry.path.rfind('/');
      children[slash == std::string::npos ? "" : entry.path.substr(0, slash)].push_back(entry.path);
      paths.push_back(entry.path);
      snapshot.setEntry(std::move(entry));
    });
    for (const auto& [folder, list] : children) snapshot.setChildren(folder, list);
    snapshot.unreadablePaths = PathSet{};
  }
};

const GeneratedDisk& generated() {
  static const GeneratedDisk disk;
  return disk;
}

/// A controller with a library of 3,000 cards on the generated disk, whose snapshot is saved.
class Host {
 public:
  Host() {
    controller_ = std::make_unique<Controller>(
        runtime(), Services{std::make_shared<ScriptedPanels>(), std::make_shared<NoShell>(),
                            std::make_shared<NoWorkspace>(), std::make_shared<MemoryDefaults>(),
                            std::make_shared<SystemMachine>(), std::make_shared<FolderVolumes>()});
    controller_->attachWindow(std::make_shared<NoWindow>(), page_);
    std::string pattern = (fs::temp_directory_path() / "brisek-bench-import-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    scratch_ = pattern;
    std::shared_ptr<LibraryStore> store = LibraryStore::create(scratch_ / "Bench.brisek");
    disk_.id = Uuid::random();
    disk_.volumeID = "bench-import-0001";
    disk_.name = "Медиа";
    const auto& paths = generated().paths;
    store->update([&](Library& library) {
      library.disks.push_back(disk_);
      for (std::size_t i = 0; i < 3000; ++i) {
        const std::string& path = paths[(i * 331) % paths.size()];
        library.media.emplace_back(disk_.id, path, "Карточка " + std::to_string(i), "Автор",
                                   Topic("Кино", "Драма"), "Описание карточки.", std::nullopt,
                                   MediaStats{}, std::nullopt);
      }
    });
    SnapshotStore::publish(SnapshotStore::stage(generated().snapshot, store->snapshots()), disk_.id,
                           store->snapshots());
    controller_->setLibrary(std::move(store));
  }
  ~Host() {
    controller_->stop();
    controller_.reset();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  PageReply request(const std::string& body) {
    PageBridge bridge(controller_->executor());
    std::optional<PageReply> reply;
    bridge.receiveText(body, true, [&](PageReply answer) { reply = std::move(answer); });
    runtime().runUntil([&] { return reply.has_value(); }, std::chrono::minutes(10));
    return reply.value_or(PageReply{std::nullopt, "no reply"});
  }

  /// Every `step`-th path of the disk from `first`, `count` of them, as a location list.
  std::string locations(std::size_t first, std::size_t step, std::size_t count) const {
    json::Value list = json::Value::array();
    const auto& paths = generated().paths;
    for (std::size_t i = 0; i < count; ++i) {
      json::Value location = json::Value::object();
      location["diskID"] = disk_.id.text();
      location["path"] = paths[(first + i * step) % paths.size()];
      list.push_back(std::move(location));
    }
    return list.dump();
  }

  Controller& controller() { return *controller_; }

 private:
  std::shared_ptr<NoPage> page_ = std::make_shared<NoPage>();
  std::unique_ptr<Controller> controller_;
  fs::path scratch_;
  Disk disk_;
};

Host& host() {
  static Host made;
  return made;
}

/// Runs one request as an iteration: its time and the main thread's longest stall.
bool timed(benchmark::State& state, const std::string& body, json::Value* answer = nullptr) {
  MainContextHeartbeat heartbeat(runtime());
  Clock::time_point start = Clock::now();
  PageReply reply = host().request(body);
  state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
  state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
  if (reply.error || !reply.value) {
    state.SkipWithError(reply.error.value_or("no value").c_str());
    return false;
  }
  if (answer != nullptr) *answer = json::parse(reply.value->json);
  return true;
}

void reportCounts(benchmark::State& state, const json::Value& preview) {
  for (const char* count : {"files", "folders", "alreadyAdded", "unavailable", "nested"}) {
    state.counters[count] = preview[count].get<double>();
  }
}

void PreviewInclude(benchmark::State& state) {
  std::string body = R"({"command":"filesPreviewImport","include":)" +
                     host().locations(7, diskEntries / 100'000, 100'000) + "}";
  json::Value preview;
  for (auto _ : state) {
    if (!timed(state, body, &preview)) break;
  }
  reportCounts(state, preview);
}

/// The same with the disk's snapshot not loaded yet, as after a start: it is dropped from the
/// cache before each round, and its memory is given back before the round is timed.
void PreviewIncludeCold(benchmark::State& state) {
  std::string body = R"({"command":"filesPreviewImport","include":)" +
                     host().locations(7, diskEntries / 100'000, 100'000) + "}";
  json::Value preview;
  for (auto _ : state) {
    host().controller().snapshotCache.invalidate([](const Controller::SnapshotKey&) { return true; });
    // The snapshot is let go on a worker; freeing a million entries takes a moment.
    runtime().runUntil([] { return false; }, std::chrono::milliseconds(1500));
    if (!timed(state, body, &preview)) break;
  }
  reportCounts(state, preview);
}

void PreviewAll(benchmark::State& state) {
  json::Value found =
      json::parse(host()
                      .request(R"({"command":"filesSearch","query":{"text":"","order":"path"}})")
                      .value->json);
  std::string body = R"({"command":"filesPreviewImport","all":true,"id":")" +
                     found["page"]["id"].get<std::string>() + R"(","exclude":)" +
                     host().locations(3, 997, 1000) + "}";
  state.counters["matches"] = found["page"]["total"].get<double>();
  json::Value preview;
  for (auto _ : state) {
    if (!timed(state, body, &preview)) break;
  }
  reportCounts(state, preview);
}

void Import(benchmark::State& state) {
  // Files far apart, so that none is nested in another and each becomes a card.
  std::string include = host().locations(11, 97, 10'000);
  for (auto _ : state) {
    state.PauseTiming();
    json::Value preview =
        json::parse(host()
                        .request(R"({"command":"filesPreviewImport","include":)" + include + "}")
                        .value->json);
    std::string body =
        R"({"command":"importCatalogFiles","rubric":"Кино","category":"Новое","plan":")" +
        preview["id"].get<std::string>() + "\"}";
    state.ResumeTiming();
    json::Value report;
    if (!timed(state, body, &report)) break;
    state.counters["added"] = report["added"].get<double>();
    state.PauseTiming();
    // The cards go again, so that the next round adds as many.
    host().controller().store->update([&](Library& library) {
      std::erase_if(library.media,
                    [](const Media& card) { return card.topic.category == "Новое"; });
    });
    state.ResumeTiming();
  }
}

BENCHMARK(PreviewInclude)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(PreviewIncludeCold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(PreviewAll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(Import)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
