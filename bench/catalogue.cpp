// Catalogue search over three generated disks of 1,700,000 entries each.
//
//   bench_catalogue [--dump-paths=FILE] [--check] [benchmark flags]
//
// --dump-paths writes every path as "/diskN/..." (one per line) for building a plocate database
// of the same tree; --check prints the match counts that the comparison script puts beside
// plocate's, and the folding checks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "BrisekCore/Catalog/FileCatalogResults.h"
#include "CatalogueTree.h"

namespace brisek {
namespace {

// Generates entries and feeds them straight into catalogue indexes, then times building, searching
// and name ranking over them. The searches, the ranking and the check share the three indexes that
// `disks()` builds on its first call and keeps until the program ends. The path dump makes no
// index: it runs the generator again with the same disk numbers and this row count, which is what
// keeps its list in step with the indexed rows. `main` picks one mode, and the dump and the check
// return before the benchmark library starts.
constexpr std::size_t rowsPerDisk = 1'700'000;

FileCatalog::Index buildDisk(int disk) {
  FileCatalog::Index::Builder builder;
  builder.reserve(rowsPerDisk, rowsPerDisk * 64);
  bench::generateDisk(disk, rowsPerDisk, [&](const bench::GeneratedEntry& e) {
    builder.add(e.path, e.name, e.kind, e.bytes, Date{}, 1, false, 0);
  });
  return builder.finish(Date{});
}

// The first caller waits for all three builds. The list is never changed afterwards, so pointers
// into its indexes stay valid.
const std::vector<FileCatalog::Source>& disks() {
  static const std::vector<FileCatalog::Source> sources = [] {
    std::vector<FileCatalog::Source> list;
    const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                         "33333333-3333-4333-8333-333333333333"};
    // The three disks at once, as the engine builds the indexes of several snapshots.
    std::vector<FileCatalog::Index> indexes(3);
    {
      // The vector already has its three elements and each thread assigns only its own, so no lock
      // is needed. Leaving this block joins the threads, which has to happen before the indexes
      // are moved out below.
      std::vector<std::jthread> builders;
      for (int d = 0; d < 3; ++d) builders.emplace_back([&indexes, d] { indexes[d] = buildDisk(d); });
    }
    for (int d = 0; d < 3; ++d) {
      list.emplace_back(*Uuid::parse(ids[d]), "Disk " + std::to_string(d + 1), d != 1,
                        std::move(indexes[d]));
    }
    return list;
  }();
  return sources;
}

FileCatalog::Query nameQuery(std::string text) {
  FileCatalog::Query q;
  q.text = std::move(text);
  q.order = FileCatalog::Query::Order::name;
  return q;
}

void BM_BuildIndex(benchmark::State& state) {
  std::size_t bytes = 0, rows = 0;
  for (auto _ : state) {
    // Entries are generated while the index is filled, so the measured time includes the
    // generator's work.
    auto index = buildDisk(0);
    bytes = index.memoryBytes();
    rows = index.size();
    benchmark::DoNotOptimize(index);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytesPerRow"] = static_cast<double>(bytes) / static_cast<double>(rows);
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Search(benchmark::State& state, std::string text) {
  // Fetched ahead of the loop so that a first build of the indexes is not timed as searching.
  const auto& sources = disks();
  std::size_t matches = 0;
  for (auto _ : state) {
    auto results = FileCatalog::search(nameQuery(text), sources, {});
    // The first 150 rows are part of the timed work, while the counter reports the whole number of
    // matches.
    auto page = results.page(0, 150);
    matches = results.matches.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["matches"] = static_cast<double>(matches);
}
/// The ranking of names over the three disks that a search by name over several of them makes
/// once and keeps: a fresh one-row index each time makes the kept one miss.
void BM_NameRanking(benchmark::State& state) {
  const auto& sources = disks();
  for (auto _ : state) {
    FileCatalog::Index extra(std::vector<FileCatalog::File>{});
    // Holds pointers only, so the loop below must take each source by reference: the address of a
    // copy's index would dangle.
    std::vector<const FileCatalog::Index*> indexes{&extra};
    for (const auto& source : sources) indexes.push_back(&source.index);
    auto ranking = FileCatalog::NameRanking::covering(indexes);
    benchmark::DoNotOptimize(ranking);
  }
  // Three times `rowsPerDisk` (3 × 1,700,000), written out by hand: change both together.
  state.counters["rows"] = 5'100'000;
}
BENCHMARK(BM_NameRanking)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

BENCHMARK_CAPTURE(BM_Search, common, std::string("concert"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, rare, std::string("zebra"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, cyrillic, std::string("концерт"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, none, std::string("qqqxyz"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_common, std::string("live 2019"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_rare, std::string("zebra concert"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_cyrillic, std::string("концерт запись"))->Unit(benchmark::kMillisecond);

int dumpPaths(const char* file) {
  std::ofstream out(file, std::ios::binary);
  for (int d = 0; d < 3; ++d) {
    bench::generateDisk(d, rowsPerDisk, [&](const bench::GeneratedEntry& e) {
      // A path "a/b" of disk 0 becomes "/disk1/a/b", numbered from 1 like the disk names in
      // `disks()`.
      out << "/disk" << (d + 1) << "/" << e.path << "\n";
    });
  }
  return out ? 0 : 1;
}

int check() {
  auto started = std::chrono::steady_clock::now();
  // The build time is real only if this is the first call of `disks()` in the process.
  const auto& sources = disks();
  auto built = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::size_t rows = 0, bytes = 0;
  for (const auto& s : sources) {
    rows += s.index.size();
    bytes += s.index.memoryBytes();
  }
  std::cout << "rows " << rows << " build_s " << built << " bytes_per_row "
            << static_cast<double>(bytes) / static_cast<double>(rows) << "\n";
  // The four spellings of "café" differ in accent, case and composed or decomposed form, and
  // "КОНЦЕРТ" pairs with "концерт". The counts are only printed, and the exit code is 0 whatever
  // they are.
  for (const char* text : {"concert", "zebra", "концерт", "qqqxyz", "live 2019", "zebra concert",
                           "концерт запись", "cafe", "café", "CAFÉ", "cafe\u0301", "КОНЦЕРТ"}) {
    auto results = FileCatalog::search(nameQuery(text), sources, {});
    std::cout << "count\t" << text << "\t" << results.matches.size() << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace brisek

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 13 is the length of "--dump-paths=", so the rest of the argument is the file name.
    if (std::strncmp(argv[i], "--dump-paths=", 13) == 0) return brisek::dumpPaths(argv[i] + 13);
    if (std::strcmp(argv[i], "--check") == 0) return brisek::check();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
