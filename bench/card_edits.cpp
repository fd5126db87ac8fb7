// The card edits through the controller on a library of 10,000 and 50,000 cards with the fields a
// user fills in, and a live page of a source folder of 100,000 entries.
//
//   SaveNote, RateMedia, MarkMediaFile, DeleteMedia, MergeMedia
//                each one request through the page bridge, from the request to its reply; the
//                store writes "library.json" whole on every change
//   FilePage     "filePage" of the first page of a folder source with 100,000 files, listed on
//                a worker from the real file system
//   LivePage     the same first page from the live listing itself, without the controller
//   FolderListing the bare listing of that folder (names and folder flags, nothing ordered) by
//                1, 2, 4 and 8 readers; on a file system other than ext4 always by one
//
// Every figure carries `stall_ms`, the longest gap of a 1 ms heartbeat on the main context while
// the request ran: how long the main thread was busy at worst.
//
//   bench_card_edits [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "BrisekCore/Volumes/FolderListing.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "ControllerBench.h"
#include "QuietServices.h"

namespace {

using namespace brisek;
using namespace brisek::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* identity = "bench-edits-0001";
constexpr int bigFolderEntries = 100'000;

fs::path scratchFolder() {
  static fs::path folder = makeScratchFolder("brisek-bench-edits-");
  return folder;
}

Runtime& runtime() { return benchRuntime(); }

/// The disk of the run: a folder presented as a mounted volume, with a folder of 100,000 files
/// (made once) for the live page.
const fs::path& diskFolder() {
  static fs::path folder = [] {
    fs::path root = scratchFolder() / "disk";
    fs::create_directories(root / "Архив");
    for (int i = 0; i < bigFolderEntries; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Снимок %06d.jpg", i);
      std::ofstream(root / "Архив" / name);
    }
    return root;
  }();
  return folder;
}

/// A controller on a new library of `cards` folder cards on one mounted disk, each with the
/// fields a user fills in (title, author, topic, a description of a few sentences, a rating and
/// a note), and one more card on the folder of 100,000 files.
class Host {
 public:
  explicit Host(std::size_t cards)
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
    MountedVolume volume = volumes_->mount({identity, diskFolder(), "Медиа", false, {}, ""});
    const std::string description(
        "Фильм о людях, которые ищут дорогу домой после долгих лет в чужой стране. "
        "Режиссёр снимал его три года в горах и на побережье; в ролях актёры местных театров. "
        "Смотрели вместе в прошлом году, пересмотреть с комментариями.");
    store->update([&](Library& library) {
      Disk disk = library.registerVolume(volume);
      for (std::size_t i = 0; i < cards; ++i) {
        std::string folder =
            "Кино/" + std::to_string(1950 + i % 70) + "/Фильм " + std::to_string(i);
        MediaStats stats;
        stats.bytes = 4'000'000'000 + static_cast<std::int64_t>(i);
        stats.files = 12;
        stats.mediaFiles = 10;
        stats.seconds = 6000;
        Media card(disk.id, folder, "Фильм номер " + std::to_string(i),
                   "Автор " + std::to_string(i % 97),
                   Topic("Кино", i % 7 == 0 ? "Драма" : "Комедия"), description,
                   static_cast<std::int64_t>(i % 10 + 1), stats, EntryKind::folder);
        card.notes.emplace_back("Заметка к карточке " + std::to_string(i), Date::now());
        ids_.push_back(card.id);
        library.media.push_back(std::move(card));
      }
      Media archive(disk.id, "Архив", "Архив снимков", "", Topic("Фото", ""), "", std::nullopt,
                    MediaStats(), EntryKind::folder);
      archive_ = archive.id;
      library.media.push_back(std::move(archive));
    });
    controller_->setLibrary(std::move(store));
    controller_->updateVolumes(volumes_->mounted());
    settle();
  }
  ~Host() {
    controller_->stop();
    controller_.reset();
    std::error_code ignored;
    fs::remove_all(library_, ignored);
  }

  void settle() {
    runtime().runUntil([&] {
      runtime().drain();
      return runtime().idle();
    });
  }

  /// Sends one request through the page bridge and runs the main context until its reply.
  PageReply request(const std::string& body) {
    return requestReply(*controller_, body, std::chrono::minutes(5));
  }

  const std::vector<Uuid>& ids() const { return ids_; }
  const Uuid& archive() const { return archive_; }

 private:
  std::shared_ptr<FolderVolumes> volumes_;
  std::shared_ptr<NoPage> page_;
  std::shared_ptr<NoWindow> window_;
  std::unique_ptr<Controller> controller_;
  fs::path library_;
  std::vector<Uuid> ids_;
  Uuid archive_;
};

/// One host per library size for the whole run: the edits keep their cards.
Host& host(std::size_t cards) {
  static std::map<std::size_t, std::unique_ptr<Host>> hosts;
  auto& made = hosts[cards];
  if (!made) made = std::make_unique<Host>(cards);
  return *made;
}

/// Runs one request per iteration, made by `body(i)`, and reports its time and the stall.
template <class Body>
void measure(benchmark::State& state, Host& on, Body body) {
  MainContextHeartbeat heartbeat(runtime());
  double stall = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = body(i++);
    heartbeat.reset();
    Clock::time_point start = Clock::now();
    PageReply reply = on.request(text);
    state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
    stall = std::max(stall, milliseconds(heartbeat.longestGap()));
    if (reply.error) {
      state.SkipWithError(reply.error->c_str());
      break;
    }
  }
  state.counters["stall_ms"] = stall;
}

std::string idOf(const Uuid& id) { return R"("id":")" + id.text() + "\""; }

void SaveNote(benchmark::State& state) {
  Host& on = host(static_cast<std::size_t>(state.range(0)));
  measure(state, on, [&](std::size_t i) {
    return R"({"command":"saveNote",)" + idOf(on.ids()[i * 7919 % on.ids().size()]) +
           R"(,"text":"Пересмотреть вторую половину, сравнить с книгой."})";
  });
}

void RateMedia(benchmark::State& state) {
  Host& on = host(static_cast<std::size_t>(state.range(0)));
  measure(state, on, [&](std::size_t i) {
    return R"({"command":"rateMedia",)" + idOf(on.ids()[i * 7919 % on.ids().size()]) +
           R"(,"rating":)" + std::to_string(i % 10 + 1) + "}";
  });
}

void MarkMediaFile(benchmark::State& state) {
  Host& on = host(static_cast<std::size_t>(state.range(0)));
  measure(state, on, [&](std::size_t i) {
    std::size_t n = i * 7919 % on.ids().size();
    std::string path = "Кино/" + std::to_string(1950 + n % 70) + "/Фильм " + std::to_string(n) +
                       "/Серия " + std::to_string(i % 12) + ".mkv";
    return R"({"command":"markMediaFile",)" + idOf(on.ids()[n]) + R"(,"path":")" + path +
           R"(","watched":true,"bytes":700000000})";
  });
}

// Deleting and merging take cards away: each run uses cards from the end of the list, which
// the other edits reach last.
void DeleteMedia(benchmark::State& state) {
  Host& on = host(static_cast<std::size_t>(state.range(0)));
  static std::map<std::size_t, std::size_t> used;
  std::size_t& taken = used[on.ids().size()];
  measure(state, on, [&](std::size_t) {
    return R"({"command":"deleteMedia",)" + idOf(on.ids()[on.ids().size() - 1 - taken++]) + "}";
  });
}

void MergeMedia(benchmark::State& state) {
  Host& on = host(static_cast<std::size_t>(state.range(0)));
  static std::map<std::size_t, std::size_t> used;
  std::size_t& taken = used[on.ids().size()];
  measure(state, on, [&](std::size_t) {
    std::size_t first = on.ids().size() / 2 + taken;
    taken += 2;
    return R"({"command":"mergeMedia",)" + idOf(on.ids()[first]) + R"(,"other":")" +
           on.ids()[first + 1].text() + R"("})";
  });
}

void FilePage(benchmark::State& state) {
  Host& on = host(10'000);
  measure(state, on, [&](std::size_t) {
    return R"({"command":"filePage",)" + idOf(on.archive()) + R"(,"path":"Архив"})";
  });
}

void LivePage(benchmark::State& state) {
  MountedVolume volume("bench", "Медиа", false, std::nullopt, diskFolder(), "1");
  for (auto _ : state) {
    EntryPage page = SnapshotReader::livePage(volume, "Архив", 0, 200);
    if (page.total != bigFolderEntries) state.SkipWithError("items lost or doubled");
  }
}

void FolderListing(benchmark::State& state) {
  fs::path folder = diskFolder() / "Архив";
  auto readers = static_cast<std::size_t>(state.range(0));
  std::size_t parts = 0;
  brisek::FolderListing::Options options;
  options.readers = readers;
  for (auto _ : state) {
    std::atomic<std::size_t> items = 0;
    brisek::FolderListing listing(folder, options);
    parts = listing.read([](std::size_t) {},
                         [&](std::size_t, const brisek::FolderListing::Batch& batch) {
                           items += batch.items.size();
                         });
    if (items != bigFolderEntries) state.SkipWithError("items lost or doubled");
  }
  state.counters["parts"] = static_cast<double>(parts);
}

#define EDIT(name)                    \
  BENCHMARK(name)                     \
      ->Arg(10'000)                   \
      ->Arg(50'000)                   \
      ->UseManualTime()               \
      ->Unit(benchmark::kMillisecond) \
      ->Iterations(20)
EDIT(SaveNote);
EDIT(RateMedia);
EDIT(MarkMediaFile);
EDIT(DeleteMedia);
EDIT(MergeMedia);
BENCHMARK(FilePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(LivePage)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(FolderListing)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  runtime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratchFolder(), ignored);
  // The hosts' controllers may still hold worker threads; the static objects are left.
  std::fflush(stdout);
  std::_Exit(0);
}
