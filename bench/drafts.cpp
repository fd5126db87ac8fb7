// Card drafts through the controller, beside the engine alone.
//
//   DraftCaptureSave  "draft" of a picked folder (the tree, on a volume that is no library disk
//                     yet: mapped to its volume and captured in the background) and its
//                     "saveMedia" (the capture staged in the background, published under the new
//                     card's id, the card and its disk written), from the first request to the
//                     second reply
//   EngineScanSave    `brisek-engine scan DIR --save FILE` of the same tree, as a child process
//   SaveMedia         "saveMedia" of a small captured folder into a library of 10,000 cards with
//                     the fields a user fills in: the whole "library.json" is written again
//
// Every controller figure carries `stall_ms`, the longest gap of a 1 ms heartbeat on the main
// context while it ran: how long the main thread was busy at worst. bench/drafts.sh makes the
// tree and runs the two sides alternately.
//
//   bench_drafts --tree=DIR --engine=PATH [benchmark flags]

#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "EngineScan.h"
#include "ControllerBench.h"
#include "QuietServices.h"

namespace {

using namespace brisek;
using namespace brisek::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path treeFolder;
std::string engineProgram;

fs::path scratchFolder() {
  static fs::path folder = makeScratchFolder("brisek-bench-drafts-");
  return folder;
}

Runtime& runtime() { return benchRuntime(); }

/// A controller with a new library of `cards` cards (on a registered disk that is not
/// mounted) and `folder` presented as a mounted volume that is no library disk yet.
class Host {
 public:
  Host(const fs::path& folder, std::size_t cards)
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
    const std::string description(
        "Фильм о людях, которые ищут дорогу домой после долгих лет в чужой стране. "
        "Режиссёр снимал его три года в горах и на побережье; в ролях актёры местных театров. "
        "Смотрели вместе в прошлом году, пересмотреть с комментариями.");
    store->update([&](Library& library) {
      Disk archive;
      archive.id = Uuid::random();
      archive.volumeID = "bench-archive";
      archive.name = "Архив";
      library.disks.push_back(archive);
      for (std::size_t i = 0; i < cards; ++i) {
        MediaStats stats;
        stats.bytes = static_cast<std::int64_t>(i) * 7'340'033;
        stats.seconds = 5400.0 + static_cast<double>(i % 60);
        stats.files = 3 + static_cast<std::int64_t>(i % 40);
        stats.mediaFiles = 1 + static_cast<std::int64_t>(i % 12);
        Media card(archive.id, "Кино/" + std::to_string(i / 100) + "/Фильм " + std::to_string(i),
                   "Фильм номер " + std::to_string(i), "Режиссёр " + std::to_string(i % 97),
                   Topic("Кино", i % 7 == 0 ? "Драма" : "Комедия"), description,
                   static_cast<std::int64_t>(i % 10 + 1), stats, EntryKind::folder);
        card.notes.emplace_back("Заметка к карточке " + std::to_string(i), Date::now());
        card.book = BookReference{"978030640615" + std::to_string(i % 10), "1972"};
        library.media.push_back(std::move(card));
      }
    });
    controller_->setLibrary(std::move(store));
    volumes_->mount({"bench-draft-0001", folder, "Медиа", false, std::nullopt, ""});
    controller_->updateVolumes(volumes_->mounted());
  }
  ~Host() {
    controller_->stop();
    controller_.reset();
    std::error_code ignored;
    fs::remove_all(library_, ignored);
  }

  ScriptedPanels& panels() { return *panels_; }

  /// Sends one request through the page bridge and runs the main context until its reply.
  PageReply request(const std::string& body) {
    PageBridge bridge(controller_->executor());
    std::optional<PageReply> reply;
    bridge.receiveText(body, true, [&](PageReply answer) { reply = std::move(answer); });
    runtime().runUntil([&] { return reply.has_value(); }, std::chrono::minutes(20));
    return reply.value_or(PageReply{std::nullopt, "no reply"});
  }

  /// "draft" of the picked folder; answers the draft's id, or nothing.
  std::optional<std::string> draft(const fs::path& picked) {
    panels_->answer(picked);
    PageReply reply = request(R"({"command":"draft"})");
    if (!reply.value) return std::nullopt;
    json::Value view = json::parse(reply.value->json);
    if (!view.is_object()) return std::nullopt;
    return view["id"].get<std::string>();
  }
  /// "saveMedia" of the open draft with a filled form; answers whether it saved.
  bool save(const std::string& id) {
    PageReply reply =
        request(R"({"command":"saveMedia","id":")" + id +
                R"(","title":"Новая карточка","author":"Автор","rubric":"Кино","category":"Драма",)"
                R"("description":"Описание новой карточки.","rating":8})");
    return reply.value.has_value();
  }

 private:
  std::shared_ptr<FolderVolumes> volumes_;
  std::shared_ptr<ScriptedPanels> panels_;
  std::shared_ptr<NoPage> page_;
  std::shared_ptr<NoWindow> window_;
  std::unique_ptr<Controller> controller_;
  fs::path library_;
};

void DraftCaptureSave(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The tree's parent is the volume, so that the first scan of the disk that the save
    // registers (cancelled with the host) is not a second read of the same tree.
    auto host = std::make_unique<Host>(treeFolder.parent_path(), 0);
    MainContextHeartbeat heartbeat(runtime());
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    std::optional<std::string> id = host->draft(treeFolder);
    bool saved = id && host->save(*id);
    state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
    state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
    state.PauseTiming();
    if (!saved) state.SkipWithError("the draft or its save failed");
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(DraftCaptureSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void EngineScanSave(benchmark::State& state) {
  engineScanSave(state, treeFolder, engineProgram, scratchFolder() / "engine.json");
}
BENCHMARK(EngineScanSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void SaveMedia(benchmark::State& state) {
  fs::path small = scratchFolder() / "small" / "Сталкер";
  fs::create_directories(small);
  for (int i = 0; i < 12; ++i) {
    std::FILE* file = std::fopen((small / ("серия " + std::to_string(i) + ".txt")).c_str(), "w");
    if (file != nullptr) std::fclose(file);
  }
  auto cards = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<Host>(small.parent_path(), cards);
    std::optional<std::string> id = host->draft(small);
    MainContextHeartbeat heartbeat(runtime());
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    bool saved = id && host->save(*id);
    state.SetIterationTime(milliseconds(Clock::now() - start) / 1000);
    state.counters["stall_ms"] = milliseconds(heartbeat.longestGap());
    state.PauseTiming();
    if (!saved) state.SkipWithError("the save failed");
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(SaveMedia)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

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
    std::fprintf(stderr, "usage: bench_drafts --tree=DIR [--engine=PATH] [flags]\n");
    return 2;
  }
  runtime();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratchFolder(), ignored);
  // Work of the last controller may still hold worker threads; the static objects are left.
  std::fflush(stdout);
  std::_Exit(0);
}
