// The controller's "state" answer (the view state built and encoded) over libraries of 1,000,
// 10,000 and 50,000 cards shaped like a user's: descriptions of about 1,000 characters, three
// sources, notes, watched files and a film catalogue record on every card. Beside it, the same
// document built as `nlohmann::ordered_json` and dumped, the way a reply would be made without
// the record codec's writer. Both run in one program, alternating, on one core each.
//
//   bench_controller --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The two sides give the same JSON value (checked once per size before timing).

#include "BrisekApp/Controller/Controller.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "CardGenerator.h"
#include "QuietServices.h"

namespace {

using namespace brisek;

/// A library of `count` cards on three disks, opened in a controller with quiet services.
struct Fixture {
  explicit Fixture(int count) {
    Runtime::standard().adoptCurrentThread();
    folder = std::filesystem::temp_directory_path() /
             ("brisek-bench-controller-" + std::to_string(count) + "-" + Uuid::random().text());
    std::filesystem::create_directories(folder);
    std::shared_ptr<LibraryStore> store = LibraryStore::create(folder / "Bench.brisek");
    std::mt19937 rng(count);
    store->update([&](Library& library) { bench::fillLibrary(library, count, rng); });
    controller = std::make_unique<Controller>(
        Runtime::standard(),
        Services{std::make_shared<ScriptedPanels>(), std::make_shared<bench::NoShell>(),
                 std::make_shared<bench::NoWorkspace>(), std::make_shared<MemoryDefaults>(),
                 std::make_shared<SystemMachine>(), std::make_shared<FolderVolumes>()});
    controller->setLibrary(store);
    // Two disks online: their statuses and choices are part of the answer.
    for (int d = 0; d < 2; ++d) {
      MountedVolume volume;
      volume.identity = "disk-" + std::to_string(d);
      volume.name = "Диск " + std::to_string(d);
      volume.root = "/media/user/Диск " + std::to_string(d);
      controller->volumes.push_back(volume);
    }

    // Both sides give the same value.
    json::Value fast = json::parse(controller->state().json);
    if (fast != json::parse(nlohmannState())) throw std::runtime_error("the two sides differ");
    bytes = controller->state().json.size();
  }
  ~Fixture() {
    controller.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string nlohmannState() const {
    json::Options options{json::DateEncoding::millisecondsSince1970};
    return json::encode(controller->viewState(), options).dump();
  }

  std::filesystem::path folder;
  std::unique_ptr<Controller> controller;
  std::size_t bytes = 0;
};

Fixture& fixture(int count) {
  // Kept for the whole run: building a library of 50,000 cards takes seconds.
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[count];
  if (!slot) slot = std::make_unique<Fixture>(count);
  return *slot;
}

void BM_State(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PageValue answer = f.controller->state();
    benchmark::DoNotOptimize(answer.json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["answerMB"] = static_cast<double>(f.bytes) / 1e6;
}

void BM_StateOrderedJson(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string answer = f.nlohmannState();
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// Alternating sizes and sides, so that a change of the machine's load hits both alike.
BENCHMARK(BM_State)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateOrderedJson)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_State)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateOrderedJson)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_State)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateOrderedJson)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
