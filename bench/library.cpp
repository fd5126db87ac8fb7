// The library document's rules on a large library: saving one card (its duplicate check walks
// every source of every card) and importing a batch of new cards on one disk.

#include <benchmark/benchmark.h>

#include <string>

#include "BrisekCore/Library/Library.h"

namespace {

using namespace brisek;

// Times three changes of a large library: saving a new card, saving one it already holds, and
// importing a batch. Each benchmark works on its own copy of one shared fixture, so its changes do
// not reach the others. The new-card and import loops remove what they added after each round,
// which keeps the library at its starting size for every iteration.
constexpr std::size_t cardCount = 50'000;

struct Fixture {
  Library library;
  Disk disk;
  Disk otherDisk;
};

Disk makeDisk(std::string identity) {
  Disk disk;
  disk.id = Uuid::random();
  disk.volumeID = std::move(identity);
  disk.name = "Диск";
  return disk;
}

Media makeCard(const Disk& disk, const std::string& path, std::size_t i) {
  MediaStats stats;
  // The cast comes before the multiplication so that the product is a 64-bit one: i = 49,999 gives
  // 49,999,149,997, past the 32-bit range.
  stats.bytes = static_cast<std::int64_t>(i) * 1'000'003;
  stats.files = 12;
  return Media(disk.id, path, "Фильм номер " + std::to_string(i), "Автор",
               Topic("Кино", i % 7 == 0 ? "Драма" : "Комедия"), "Описание", std::nullopt, stats,
               std::nullopt);
}

/// 50,000 cards with two sources each (100,000 sources), spread over two disks.
const Fixture& fixture() {
  // Built by the lambda on the first call and shared afterwards; it is const, so a benchmark has
  // to copy the library before changing it.
  static const Fixture made = [] {
    Fixture f;
    f.disk = makeDisk("uuid-a");
    f.otherDisk = makeDisk("uuid-b");
    f.library.name = "Bench";
    f.library.disks = {f.disk, f.otherDisk};
    f.library.media.reserve(cardCount);
    for (std::size_t i = 0; i < cardCount; ++i) {
      // Odd cards go to disk and even ones to otherDisk, 25,000 each. The extra source below stays
      // on the same disk as its card.
      const Disk& disk = i % 2 ? f.disk : f.otherDisk;
      Media card = makeCard(disk, "Фильмы/Папка " + std::to_string(i / 100) + "/Фильм " +
                                      std::to_string(i),
                            i);
      MediaSource extra;
      extra.id = extra.snapshotID = Uuid::random();
      extra.diskID = disk.id;
      extra.path = "Копии/Фильм " + std::to_string(i);
      card.additionalSources = std::vector<MediaSource>{extra};
      f.library.media.push_back(std::move(card));
    }
    return f;
  }();
  return made;
}

void BM_SaveNewCard(benchmark::State& state) {
  Library library = fixture().library;
  library.media.reserve(library.media.size() + 1);  // time the rule, not the vector's growth
  Media card = makeCard(fixture().disk, "Новое/Фильм", 1);
  for (auto _ : state) {
    library.save(card);
    // Takes the new card off again, or the next save would meet it as an existing one. This relies
    // on save putting a new card at the end.
    library.media.pop_back();
  }
  state.counters["sources"] = static_cast<double>(2 * cardCount);
}

void BM_SaveExistingCard(benchmark::State& state) {
  Library library = fixture().library;
  Media card = library.media[cardCount / 2];
  card.rating = 7;
  for (auto _ : state) library.save(card);
}

void BM_ImportMedia(benchmark::State& state) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  Library library = fixture().library;
  std::vector<Media> cards;
  for (std::size_t i = 0; i < batch; ++i) {
    cards.push_back(makeCard(fixture().disk, "Импорт/Файл " + std::to_string(i), i));
  }
  const std::size_t before = library.media.size();
  // Room for the whole batch, so the timed import does not reallocate the vector. Shrinking with
  // resize keeps the capacity, so one reserve serves all iterations.
  library.media.reserve(before + batch);
  for (auto _ : state) {
    state.PauseTiming();
    // The import consumes the vector moved into it, so every iteration needs a fresh copy, made
    // while the clock is stopped.
    std::vector<Media> copy = cards;
    state.ResumeTiming();
    auto added = library.importMedia(std::move(copy), fixture().disk);
    benchmark::DoNotOptimize(added);
    state.PauseTiming();
    // Drops the imported cards from the end, so that the same paths are new again in the next
    // iteration.
    library.media.resize(before);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

BENCHMARK(BM_SaveNewCard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveExistingCard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportMedia)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
