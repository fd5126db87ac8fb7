// Batch import through the controller.
//
//   PrepareBatch      "prepareBatch" of the root of a disk whose saved snapshot holds 200,000
//                     generated entries (the draft from the saved snapshot, both lists of the
//                     whole subtree computed in the background); `peak_mib` is the process's
//                     peak resident memory after it
//   ImportBatch       "importBatch" of 5,000 film folders (each with a film, subtitles and a
//                     nested extras folder; each folder is looked into for a cover) from a picked,
//                     captured folder, into a library of 5,000 cards: scope snapshots staged and
//                     published for every folder card, folder covers staged, one library write
//   WriteAlone        what the import writes, written alone: the same library file with the
//                     5,000 new cards, and the 5,000 scope snapshots staged and published
//
// Every controller figure carries `stall_ms`, the longest gap of a 1 ms heartbeat on the main
// context while it ran (how long the main thread was busy at worst), and `main_cpu_ms`, the
// processor time the main thread spent on the command in all. Serving the heartbeat costs the
// main thread some 20 us a tick, which over a long import outweighs the import's own share, so
// ImportBatch/0 runs without it and reports only `main_cpu_ms`, ImportBatch/1 with it.
//
//   bench_batch [benchmark flags]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "ControllerBench.h"
#include "QuietServices.h"
#include "SnapshotGenerator.h"

namespace {

using namespace brisek;
using namespace brisek::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t preparedEntries = 200'000;
constexpr int importedFolders = 5'000;

fs::path scratchFolder() {
  static fs::path folder = makeScratchFolder("brisek-bench-batch-");
  return folder;
}

Runtime& runtime() { return benchRuntime(); }

// 5,000 film folders under "Фильмы" of a volume folder, made once. No covers: the benchmark
// measures the lists, the cards, the scope snapshots and the write, not picture encoding.
fs::path filmTree() {
  static fs::path volume = [] {
    fs::path root = scratchFolder() / "films-volume";
    fs::path films = root / "Фильмы";
    for (int i = 0; i < importedFolders; ++i) {
      fs::path film =
          films / ("Фильм " + std::to_string(i) + " (" + std::to_string(1950 + i % 70) + ")");
      fs::create_directories(film / "Extras");
      files::writeAtomically(film / ("Фильм " + std::to_string(i) + ".mkv"), "x");
      files::writeAtomically(film / ("Фильм " + std::to_string(i) + ".srt"), "x");
      files::writeAtomically(film / "Extras" / "trailer.mp4", "x");
    }
    return root;
  }();
  return volume;
}

/// A controller with a new library of `cards` cards on a registered disk that is not mounted.
class Host {
 public:
  explicit Host(std::size_t cards)
      : volumes_(std::make_shared<FolderVolumes>()),
        panels_(std::make_shared<ScriptedPanels>()),
        page_(std::make_shared<NoPage>()),
        window_(std::make_shared<NoWindow>()),
        controller_(std::make_unique<Controller>(
            runtime(), Services{panels_, std::make_shared<NoShell>(),
                                std::make_shared<NoWorkspace>(), std::make_shared<MemoryDefaults>(),
                                std::make_shared<SystemMachine>(), volumes_})) {
    controller_->attachWindow(window_, page_);
    library_ = scratchFolder() / ("library-" + Uuid::random().text() + ".brisek");
    std::unique_ptr<LibraryStore> store = LibraryStore::create(library_);
    store->update([&](Library& library) {
      archive_.id = Uuid::random();
      archive_.volumeID = "bench-archive";
      archive_.name = "Архив";
      library.disks.push_back(archive_);
      for (std::size_t i = 0; i < cards; ++i) {
        MediaStats stats;
        stats.bytes = static_cast<std::int64_t>(i) * 7'340'033;
        stats.seconds = 5400.0 + static_cast<double>(i % 60);
        stats.files = 3 + static_cast<std::int64_t>(i % 40);
        Media card(archive_.id, "Кино/" + std::to_string(i / 100) + "/Фильм " + std::to_string(i),
                   "Фильм номер " + std::to_string(i), "Режиссёр " + std::to_string(i % 97),
                   Topic("Кино", i % 7 == 0 ? "Драма" : "Комедия"),
                   "Фильм о людях, которые ищут дорогу домой после долгих лет в чужой стране.",
                   static_cast<std::int64_t>(i % 10 + 1), stats, EntryKind::folder);
        card.notes.emplace_back("Заметка к карточке " + std::to_string(i), Date::now());
        library.media.push_back(std::move(card));
      }
    });
    store_ = std::shared_ptr<LibraryStore>(std::move(store));
    controller_->setLibrary(store_);
  }
  ~Host() {
    controller_->stop();
    controller_.reset();
    std::error_code ignored;
    fs::remove_all(library_, ignored);
  }

  Controller& controller() { return *controller_; }
  LibraryStore& store() { return *store_; }
  const Disk& archive() const { return archive_; }
  ScriptedPanels& panels() { return *panels_; }
  void mount(const fs::path& folder) {
    volumes_->mount({"bench-batch-0001", folder, "Медиа", false, std::nullopt, ""});
    controller_->updateVolumes(volumes_->mounted());
  }

  /// Sends one request through the page bridge and runs the main context until its reply.
  PageReply request(const std::string& body) {
    PageBridge bridge(controller_->executor());
    std::optional<PageReply> reply;
    bridge.receiveText(body, true, [&](PageReply answer) { reply = std::move(answer); });
    runtime().runUntil([&] { return reply.has_value(); }, std::chrono::minutes(20));
    return reply.value_or(PageReply{std::nullopt, "no reply"});
  }

 private:
  std::shared_ptr<FolderVolumes> volumes_;
  std::shared_ptr<ScriptedPanels> panels_;
  std::shared_ptr<NoPage> page_;
  std::shared_ptr<NoWindow> window_;
  std::unique_ptr<Controller> controller_;
  std::shared_ptr<LibraryStore> store_;
  Disk archive_;
  fs::path library_;
};

double peakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void PrepareBatch(benchmark::State& state) {
  static const Snapshot generated = generateSnapshot(preparedEntries);
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<Host>(5'000);
    SnapshotStore::publish(SnapshotStore::stage(generated, host->store().snapshots()),
                           host->archive().id, host->store().snapshots());
    MainContextHeartbeat heartbeat(runtime());
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    double cpuStart = threadCpuMilliseconds();
    PageReply reply = host->request(R"({"command":"prepareBatch","disk":")" +
                                    host->archive().id.text() + R"(","path":""})");
    state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
    state.counters["main_cpu_ms"] = threadCpuMilliseconds() - cpuStart;
    state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
    state.counters["peak_mib"] = peakMiB();
    state.PauseTiming();
    if (!reply.value || !host->controller().batch) {
      state.SkipWithError("the preparation failed");
    } else {
      state.counters["nested"] = static_cast<double>(host->controller().batch->nested->size());
    }
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(PrepareBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void ImportBatch(benchmark::State& state) {
  fs::path volume = filmTree();
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<Host>(5'000);
    host->mount(volume);
    host->panels().answer(volume / "Фильмы");
    PageReply prepared = host->request(R"({"command":"prepareBatch"})");
    std::string id =
        prepared.value ? json::parse(prepared.value->json)["id"].get<std::string>() : std::string();
    std::optional<MainContextHeartbeat> heartbeat;
    if (state.range(0) == 1) heartbeat.emplace(runtime());
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    double cpuStart = threadCpuMilliseconds();
    PageReply reply = host->request(R"({"command":"importBatch","id":")" + id +
                                    R"(","rubric":"Кино","category":"Фильмы","all":true})");
    state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
    if (heartbeat) {
      state.counters["stall_ms"] = milliseconds(heartbeat->longestGap());
    } else {
      state.counters["main_cpu_ms"] = threadCpuMilliseconds() - cpuStart;
    }
    state.PauseTiming();
    if (!reply.value || reply.value->json != std::to_string(importedFolders)) {
      state.SkipWithError("the import failed");
    }
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(ImportBatch)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void WriteAlone(benchmark::State& state) {
  fs::path volume = filmTree();
  FolderVolumes volumes;
  MountedVolume mounted =
      volumes.mount({"bench-batch-0001", volume, "Медиа", false, std::nullopt, ""});
  Snapshot captured = SnapshotReader::capture(mounted, "Фильмы", nullptr);
  std::vector<Snapshot> scopes;
  std::vector<Media> cards;
  Disk disk(mounted);
  for (const Entry& entry : captured.importableEntries("Фильмы", false, false, true)) {
    scopes.push_back(*captured.scope(entry.path));
    cards.emplace_back(disk.id, entry.path, entry.suggestedTitle(), "", Topic("Кино", "Фильмы"), "",
                       std::nullopt, entry.stats, entry.kind);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<Host>(5'000);
    fs::path folder = host->store().snapshots();
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < scopes.size(); ++i) {
      SnapshotStore::publish(SnapshotStore::stage(scopes[i], folder), cards[i].id, folder);
    }
    host->store().update([&](Library& library) {
      library.disks.push_back(disk);
      for (const Media& card : cards) library.media.push_back(card);
    });
    state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
    state.PauseTiming();
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(WriteAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
