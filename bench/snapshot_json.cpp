// The JSON form of a whole-volume snapshot (1,000,000 generated entries): encoding with the
// streaming writer, decoding with simdjson On-Demand, and, side by side on the same text,
// parsing into an nlohmann::json document. The memory benchmark reports the heap that the
// loaded snapshot holds, per entry.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "SnapshotGenerator.h"

namespace {

// BRISEK_BENCH_ENTRIES overrides the count for quick runs.
const std::size_t entryCount = [] {
  const char* text = std::getenv("BRISEK_BENCH_ENTRIES");
  return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{1'000'000};
}();

const brisek::Snapshot& generated() {
  static const brisek::Snapshot snapshot = brisek::bench::generateSnapshot(entryCount);
  return snapshot;
}

const std::string& generatedText() {
  static const std::string text = generated().toJson();
  return text;
}

std::size_t heapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

void BM_SnapshotEncode(benchmark::State& state) {
  const auto& snapshot = generated();
  for (auto _ : state) {
    std::string text = snapshot.toJson();
    benchmark::DoNotOptimize(text.data());
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entryCount));
}

void BM_SnapshotDecode(benchmark::State& state) {
  const auto& text = generatedText();
  for (auto _ : state) {
    state.PauseTiming();
    // The snapshot store hands over its inflated text with the parser's padding already room
    // at its end; a copy without it would time one more copy of the whole text.
    std::string copy;
    copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    copy.append(text);
    state.ResumeTiming();
    brisek::Snapshot snapshot = brisek::Snapshot::fromJson(std::move(copy));
    benchmark::DoNotOptimize(&snapshot);
    state.PauseTiming();
    if (snapshot.storedEntryCount() != entryCount) state.SkipWithError("wrong entry count");
    { brisek::Snapshot gone = std::move(snapshot); }
    if (state.range(0) == 1) malloc_trim(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = generatedText();
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(&document);
    state.PauseTiming();
    { nlohmann::json gone = std::move(document); }
    if (state.range(0) == 1) malloc_trim(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SnapshotLoadedMemory(benchmark::State& state) {
  const auto& text = generatedText();
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = heapInUse();
    brisek::Snapshot snapshot = brisek::Snapshot::fromJson(std::string(text));
    std::size_t after = heapInUse();
    state.counters["bytesPerEntry"] =
        static_cast<double>(after - before) / static_cast<double>(snapshot.entryCount());
    state.counters["MB"] = static_cast<double>(after - before) / 1e6;
  }
}

void BM_SnapshotGeneratedMemory(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = heapInUse();
    brisek::Snapshot snapshot = brisek::bench::generateSnapshot(entryCount);
    std::size_t after = heapInUse();
    state.counters["bytesPerEntry"] =
        static_cast<double>(after - before) / static_cast<double>(snapshot.entryCount());
  }
}

#define SNAPSHOT_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)

SNAPSHOT_BENCH(BM_SnapshotEncode);
// Argument 0: each run may reuse the heap the previous one freed. Argument 1: the freed heap goes
// back to the system after each run, so every run starts on fresh pages as the first load in a
// process does (page faults weigh heavily on virtual machines).
// Each pair runs back to back, for a ratio under the same load.
SNAPSHOT_BENCH(BM_SnapshotDecode)->Arg(0);
SNAPSHOT_BENCH(BM_NlohmannParse)->Arg(0);
SNAPSHOT_BENCH(BM_SnapshotDecode)->Arg(1);
SNAPSHOT_BENCH(BM_NlohmannParse)->Arg(1);
BENCHMARK(BM_SnapshotLoadedMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SnapshotGeneratedMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
