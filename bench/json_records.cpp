// Encoding and decoding of many small records through the JSON record codec.

#include <benchmark/benchmark.h>

#include "BrisekCore/Support/Json.h"

namespace {

// Times the codec in both directions over one vector of Note records: the first benchmark encodes
// the vector into a single text, the second decodes such a text back. makeNotes supplies both
// inputs before the timed loops start, so building the records is not measured.
struct Note {
  brisek::Uuid id;
  brisek::Date date;
  std::string text;
  std::optional<std::int64_t> rating;
  BRISEK_JSON_FIELDS(Note, id, date, text, rating)
};

std::vector<Note> makeNotes(std::size_t count) {
  std::vector<Note> notes(count);
  for (std::size_t i = 0; i < count; ++i) {
    notes[i].id = brisek::Uuid::random();
    // The uneven step gives the dates fractional seconds: i = 1 gives 700000000.37.
    notes[i].date = brisek::Date{700000000.0 + static_cast<double>(i) * 0.37};
    notes[i].text = "Заметка номер " + std::to_string(i);
    // Odd records leave the rating empty, so the codec meets both states of the optional field.
    // Even ones cycle through 1, 3, 5, 7, 9: i = 14 gives 14 % 10 + 1 = 5.
    if (i % 2 == 0) notes[i].rating = static_cast<std::int64_t>(i % 10 + 1);
  }
  return notes;
}

constexpr std::size_t recordCount = 1'000'000;

void BM_EncodeRecords(benchmark::State& state) {
  auto notes = makeNotes(recordCount);
  for (auto _ : state) {
    std::string text = brisek::json::encodeText(notes);
    benchmark::DoNotOptimize(text);
    state.counters["bytes"] = static_cast<double>(text.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * recordCount));
}

void BM_DecodeRecords(benchmark::State& state) {
  std::string text = brisek::json::encodeText(makeNotes(recordCount));
  for (auto _ : state) {
    auto notes = brisek::json::decodeText<std::vector<Note>>(text);
    benchmark::DoNotOptimize(notes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * recordCount));
}

BENCHMARK(BM_EncodeRecords)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
