// The controller's "state" answer (the view state built and encoded) over libraries of 1,000,
// 10,000 and 50,000 cards shaped like a user's: descriptions of about 1,000 characters, three
// sources, notes, watched files and a film catalogue record on every card. Beside it, the same
// document built as `nlohmann::ordered_json` and dumped, the way a reply would be made without
// the record codec's writer. Both run in one program, alternating, on one core each.
//
//   bench_controller --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The two sides give the same JSON value (checked once per size before timing).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "QuietServices.h"

namespace {

using namespace brisek;

const char* const words[] = {
    "фильм",    "история",  "режиссёр", "герой",   "город",    "время",   "жизнь",
    "любовь",   "война",    "дорога",   "мир",     "человек",  "семья",   "тайна",
    "прошлое",  "будущее",  "путешествие", "друзья", "музыка", "картина", "сюжет",
    "the",      "story",    "of",       "a",       "man",      "«роман»", "—",
    "2019",     "года",     "съёмки",   "в",       "и",        "на",      "с",
};

std::string prose(std::mt19937& rng, std::size_t characters) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::string text;
  std::size_t count = 0;
  while (count < characters) {
    std::string_view word = words[pick(rng)];
    if (!text.empty()) {
      text += rng() % 11 == 0 ? ". " : " ";
      count += 2;
    }
    text += word;
    // Cyrillic letters take two bytes: count characters, not bytes.
    for (unsigned char c : word) count += (c & 0xC0) != 0x80;
  }
  if (rng() % 3 == 0) text += "\n\nВторой абзац: \"цитата\".";
  return text;
}

MediaStats stats(std::mt19937& rng) {
  MediaStats value;
  value.bytes = static_cast<std::int64_t>(rng() % 50'000'000'000ull);
  value.seconds = static_cast<double>(rng() % 200'000) + 0.25;
  value.files = rng() % 400;
  value.folders = rng() % 20;
  value.mediaFiles = rng() % 300;
  return value;
}

Media card(std::mt19937& rng, int index, const std::vector<Disk>& disks,
           const std::vector<Topic>& topics) {
  const Disk& disk = disks[index % disks.size()];
  Media item(disk.id, "Фильмы/Коллекция " + std::to_string(index / 100) + "/Фильм " +
                          std::to_string(index),
             "Фильм номер " + std::to_string(index) + " " + prose(rng, 20), "Режиссёр Фамилия",
             topics[index % topics.size()], prose(rng, 1000), 1 + index % 10, stats(rng),
             EntryKind::folder);
  item.notes.push_back(Note(prose(rng, 120), Date::now()));
  item.poster = "poster_" + Uuid::random().text() + ".jpg";
  item.watchedPaths = std::vector<std::string>{item.path + "/Серия 01.mkv",
                                               item.path + "/Серия 02.mkv"};
  ProviderContent content{prose(rng, 20), "Режиссёр", "2019", prose(rng, 300),
                          {"драма", "триллер", "криминал"}, 7.8, 123456, 10};
  item.external = ProviderMetadata{MetadataProvider::poiskKino, std::to_string(300000 + index),
                                   "https://www.poiskkino.dev/film/" + std::to_string(index),
                                   content, Date::now().adding(86400 * 30),
                                   "provider_" + Uuid::random().text() + ".jpg",
                                   Date::now().adding(86400 * 30)};
  std::vector<MediaSource> sources;
  for (int s = 1; s <= 2; ++s) {
    MediaSource source;
    source.id = Uuid::random();
    source.diskID = disks[(index + s) % disks.size()].id;
    source.path = "Копии/Фильм " + std::to_string(index) + " (" + std::to_string(s) + ")";
    source.kind = EntryKind::folder;
    source.snapshotID = source.id;
    source.linkedAt = Date::now();
    source.stats = stats(rng);
    sources.push_back(std::move(source));
  }
  item.additionalSources = std::move(sources);
  return item;
}

/// A library of `count` cards on three disks, opened in a controller with quiet services.
struct Fixture {
  explicit Fixture(int count) {
    Runtime::standard().adoptCurrentThread();
    folder = std::filesystem::temp_directory_path() /
             ("brisek-bench-controller-" + std::to_string(count) + "-" + Uuid::random().text());
    std::filesystem::create_directories(folder);
    std::shared_ptr<LibraryStore> store = LibraryStore::create(folder / "Bench.brisek");
    std::mt19937 rng(count);
    store->update([&](Library& library) {
      for (int d = 0; d < 3; ++d) {
        Disk disk;
        disk.id = Uuid::random();
        disk.volumeID = "disk-" + std::to_string(d);
        disk.name = "Диск " + std::to_string(d);
        disk.capacity = 4'000'000'000'000;
        library.disks.push_back(disk);
      }
      for (int t = 0; t < 40; ++t) {
        library.topics.emplace_back("Рубрика " + std::to_string(t % 12),
                                    "Категория " + std::to_string(t));
      }
      library.media.reserve(count);
      for (int i = 0; i < count; ++i) {
        library.media.push_back(card(rng, i, library.disks, library.topics));
      }
    });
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
