// One change of a large library through the library store: the whole document is copied,
// encoded and written atomically (fsync included) for every change. Also the preparation of a
// poster from a 24-megapixel photograph, with the process's peak memory.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <filesystem>
#include <string>

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Library/LibraryStore.h"

namespace {

using namespace brisek;
namespace fs = std::filesystem;

/// A library folder under the temporary folder, removed at the end.
struct TempLibrary {
  // The generated outer folder; the library itself lies inside it, so removing root takes
  // everything along.
  fs::path root;
  std::unique_ptr<LibraryStore> store;
  Disk disk;

  explicit TempLibrary(std::size_t cards) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and root
    // can be set only after the call.
    std::string pattern = (fs::temp_directory_path() / "brisek-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    store = LibraryStore::create(root / "Bench.brisek");
    disk.id = Uuid::random();
    disk.volumeID = "bench-volume";
    disk.name = "Диск";
    // All cards are added inside one update, so filling the library counts as one change, not one
    // per card.
    store->update([&](Library& library) {
      library.disks.push_back(disk);
      for (std::size_t i = 0; i < cards; ++i) {
        MediaStats stats;
        stats.bytes = static_cast<std::int64_t>(i) * 7'340'033;
        stats.seconds = static_cast<double>(i) * 61.5;
        stats.files = 24;
        stats.mediaFiles = 20;
        Media card(disk.id, "Курсы/Раздел " + std::to_string(i / 50) + "/Курс " + std::to_string(i),
                   "Курс номер " + std::to_string(i), "Автор " + std::to_string(i % 300),
                   Topic("Обучение", "Программирование"), "Описание курса, две строки.\nВторая.",
                   static_cast<std::int64_t>(i % 10 + 1), stats, EntryKind::folder);
        card.notes.push_back(Note("Заметка", Date::now()));
        // Cards 0, 3, 6 and so on carry two watched paths; the others leave the optional list
        // unset.
        if (i % 3 == 0) {
          card.watchedPaths = std::vector<std::string>{card.path + "/01.mp4", card.path + "/02.mp4"};
        }
        MediaSource extra;
        extra.id = extra.snapshotID = Uuid::random();
        extra.diskID = disk.id;
        extra.path = "Копии/Курс " + std::to_string(i);
        extra.stats = stats;
        card.additionalSources = std::vector<MediaSource>{extra};
        library.media.push_back(std::move(card));
      }
    });
  }
  ~TempLibrary() {
    // Members are destroyed only after this body has run, so without the reset the store would
    // outlive the folder it works in.
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kilobytes, hence the division. It is the high-water mark of the
  // whole process and does not fall when memory is freed.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// A 6000 × 4000 JPEG of noise (hard to compress, like a photograph's detail), made lazily by
/// libvips so that making it does not raise the peak memory much itself.
std::string photograph() {
  if (VIPS_INIT("bench") != 0) throw std::runtime_error("libvips did not start");
  VipsImage* noise = nullptr;
  VipsImage* bands = nullptr;
  VipsImage* pixels = nullptr;
  void* buffer = nullptr;
  std::size_t length = 0;
  // The noise has one band; each join adds a constant band, 0 and then 255, to reach the three a
  // colour JPEG needs. Only the first band therefore carries detail. The || stops at the first
  // step that fails, so no step receives a missing input.
  if (vips_gaussnoise(&noise, 6000, 4000, "mean", 128.0, "sigma", 40.0, nullptr) != 0 ||
      vips_bandjoin_const1(noise, &bands, 0.0, nullptr) != 0 ||
      vips_bandjoin_const1(bands, &pixels, 255.0, nullptr) != 0) {
    throw std::runtime_error("libvips could not make the image");
  }
  VipsImage* rgb = nullptr;
  // The noise is floating point, and with mean 128 and sigma 40 some values fall outside 0 to 255;
  // the cast clips them and gives the 8-bit samples JPEG stores.
  vips_cast_uchar(pixels, &rgb, nullptr);
  if (vips_jpegsave_buffer(rgb, &buffer, &length, "Q", 90, nullptr) != 0) {
    throw std::runtime_error("libvips could not encode the image");
  }
  // The encoded bytes belong to a GLib allocation, so they are copied into the string before
  // g_free releases it.
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  // Each operation handed back its own reference, so all four images are released, not just the
  // last.
  for (VipsImage* image : {noise, bands, pixels, rgb}) g_object_unref(image);
  return bytes;
}

void BM_PreparePoster(benchmark::State& state) {
  std::string jpeg = photograph();
  // Read after the photograph is made, so the difference between the two peaks is the growth
  // during preparation. Equal figures mean that preparation stayed below a peak reached earlier.
  double before = peakMegabytes();
  for (auto _ : state) {
    std::string poster = PosterImage::prepareBytes(jpeg);
    benchmark::DoNotOptimize(poster);
    state.counters["posterBytes"] = static_cast<double>(poster.size());
  }
  state.counters["inputBytes"] = static_cast<double>(jpeg.size());
  state.counters["peakMB_before"] = before;
  state.counters["peakMB_after"] = peakMegabytes();
}

void BM_OneChange(benchmark::State& state) {
  TempLibrary temp(static_cast<std::size_t>(state.range(0)));
  Media card = temp.store->library().media[temp.store->library().media.size() / 2];
  std::int64_t rating = 1;
  for (auto _ : state) {
    // Cycles through 1 to 10 so that each save carries a rating different from the last. The
    // middle card, 5,000 or 25,000, starts with rating 1, and the first round computes 1 % 10 + 1
    // = 2, so even the first save is a real change.
    card.rating = rating = rating % 10 + 1;
    temp.store->saveMedia(card, PosterEdit::keep(), std::nullopt, std::nullopt);
  }
  // The size of the document after the last save, which is what a single change writes, since the
  // document is written whole.
  state.counters["bytesWritten"] =
      static_cast<double>(fs::file_size(temp.store->folder() / "library.json"));
}

void BM_UpdateWithoutChange(benchmark::State& state) {
  TempLibrary temp(static_cast<std::size_t>(state.range(0)));
  // The empty callback leaves only the cost of update itself.
  for (auto _ : state) temp.store->update([](Library&) {});
}

void BM_Open(benchmark::State& state) {
  TempLibrary temp(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The store in temp stays open while the same folder is opened again. The new store is
    // destroyed at the end of each iteration, so closing it is timed too.
    auto store = LibraryStore::open(temp.store->folder());
    benchmark::DoNotOptimize(store);
  }
}

BENCHMARK(BM_PreparePoster)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneChange)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateWithoutChange)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
