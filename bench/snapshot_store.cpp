// Snapshot files and the heavy snapshot operations on a generated whole-volume snapshot
// (1,000,000 entries; BRISEK_BENCH_ENTRIES overrides the count for quick runs):
//   - packing the JSON (raw DEFLATE), side by side with libdeflate at levels 4 to 6 and zlib at
//     level 6 in this process and with the gzip tool at -6 on the same text, with sizes;
//   - stage + publish (encode, pack, write, fsync, rename) and load (read, inflate, decode),
//     with the peak memory each adds, the load also split into its three steps, and the load of
//     small snapshots, where the fixed costs show;
//   - search latency, catalogue rows, a merge of five rescanned folders and a full comparison.
// Times are CPU time of the calling thread unless a line says otherwise. Decoding a large text
// (BM_Decode, and the loads) reads its slices on several threads: for those the real time
// ("Time") is the figure, the CPU column only the calling thread's share.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Volumes/SnapshotJsonText.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "SnapshotGenerator.h"

namespace {

namespace fs = std::filesystem;
using brisek::Snapshot;
using brisek::SnapshotStore;

const std::size_t entryCount = [] {
  const char* text = std::getenv("BRISEK_BENCH_ENTRIES");
  return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{1'000'000};
}();

const brisek::Uuid key = *brisek::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

const Snapshot& generated() {
  static const Snapshot snapshot = brisek::bench::generateSnapshot(entryCount);
  return snapshot;
}

const std::string& generatedText() {
  static const std::string text = generated().toJson();
  return text;
}

/// A folder for the benchmark's files, removed at exit (the path is never freed, so the handler
/// can still read it after static objects are gone).
const fs::path& workFolder() {
  static const fs::path* folder = [] {
    std::string pattern = (fs::temp_directory_path() / "brisek-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* made = new fs::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(workFolder(), ignored);
    });
    return made;
  }();
  return *folder;
}

/// Resident memory in MB from /proc/self/status: the current size or the peak ("VmHWM").
double residentMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
  }
  return 0;
}

/// Starts a peak-memory measurement: resets the kernel's high-water mark of this process.
double startPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return residentMegabytes("VmRSS:");
}
/// The resident memory the measured code added at its peak, in MB.
double peakSince(double startMegabytes) { return residentMegabytes("VmHWM:") - startMegabytes; }

std::string zlibLevel6(std::string_view bytes) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void BM_Pack(benchmark::State& state) {
  const std::string& text = generatedText();
  for (auto _ : state) {
    double start = startPeak();
    std::string packed = SnapshotStore::packed(text);
    state.counters["peakMB"] = peakSince(start);
    state.counters["fileMB"] = static_cast<double>(packed.size()) / 1e6;
    state.counters["jsonMB"] = static_cast<double>(text.size()) / 1e6;
  }
}

/// Whole-buffer raw DEFLATE by libdeflate at the level of the argument, into a buffer of its
/// bound reserved as address space (only the pages written cost memory).
void BM_LibdeflateLevel(benchmark::State& state) {
  const std::string& text = generatedText();
  for (auto _ : state) {
    double start = startPeak();
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
    SnapshotStore::PaddedBytes out(libdeflate_deflate_compress_bound(compressor, text.size()));
    out.resize(libdeflate_deflate_compress(compressor, text.data(), text.size(), out.data(), out.capacity()));
    libdeflate_free_compressor(compressor);
    state.counters["peakMB"] = peakSince(start);
    state.counters["fileMB"] = static_cast<double>(out.size()) / 1e6;
  }
}

void BM_ZlibLevel6(benchmark::State& state) {
  const std::string& text = generatedText();
  for (auto _ : state) {
    std::string packed = zlibLevel6(text);
    state.counters["fileMB"] = static_cast<double>(packed.size()) / 1e6;
  }
}

/// The gzip tool at -6 on the same JSON text, read from and written to files in the work
/// folder. Its CPU time (user + system, from the children's resource use) is reported as the
/// manual time of the iteration, so that it compares with the CPU time of the other lines.
void BM_GzipTool6(benchmark::State& state) {
  fs::path json = workFolder() / "snapshot.json";
  fs::path gz = workFolder() / "snapshot.json.gz";
  brisek::files::writeAtomically(json, generatedText());
  std::string command = "gzip -6 -c '" + json.native() + "' > '" + gz.native() + "'";
  auto childSeconds = [] {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  for (auto _ : state) {
    double before = childSeconds();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("gzip failed");
      return;
    }
    state.SetIterationTime(childSeconds() - before);
    // gzip adds an 18-byte header and trailer that a raw stream does not have.
    state.counters["fileMB"] = static_cast<double>(fs::file_size(gz) - 18) / 1e6;
  }
}

void BM_StagePublish(benchmark::State& state) {
  const Snapshot& snapshot = generated();
  fs::path folder = workFolder() / "Snapshots";
  for (auto _ : state) {
    double start = startPeak();
    SnapshotStore::publish(SnapshotStore::stage(snapshot, folder), key, folder);
    state.counters["peakMB"] = peakSince(start);
  }
  state.counters["fileMB"] = static_cast<double>(fs::file_size(SnapshotStore::fileFor(key, folder))) / 1e6;
}

/// Drops a loaded snapshot outside the measured time, with all the work of freeing it: glibc
/// sorts the millions of small blocks freed here only at its next larger request, which would
/// otherwise fall into the next measured load (a process loading its first snapshot never pays
/// it, and a process dropping one pays it whether it loads another or not).
template <class T>
void dropLoaded(T& loaded) {
  { auto gone = std::move(loaded); }
  std::free(std::malloc(4096));
}

void BM_Load(benchmark::State& state) {
  fs::path folder = workFolder() / "Snapshots";
  SnapshotStore::publish(SnapshotStore::stage(generated(), folder), key, folder);
  for (auto _ : state) {
    double start = startPeak();
    auto loaded = SnapshotStore::load(key, folder);
    state.counters["peakMB"] = peakSince(start);
    state.PauseTiming();
    if (!loaded || loaded->storedEntryCount() != generated().storedEntryCount()) {
      state.SkipWithError("the loaded snapshot differs");
    }
    dropLoaded(loaded);
    state.ResumeTiming();
  }
}

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

/// The inflated text as `load` hands it to the decoder: given back as it is read.
class LoadedText final : public brisek::snapshot_json::ConsumableText {
 public:
  explicit LoadedText(SnapshotStore::PaddedBytes json) : json_(std::move(json)) {}
  char* data() const override { return json_.data(); }
  std::size_t size() const override { return json_.size(); }
  void consumed(std::size_t bytes) override { json_.giveBackFront(bytes); }
  void remake() override { std::abort(); }

 private:
  SnapshotStore::PaddedBytes json_;
};

/// A load in its three steps as `load` takes them, with the time of each as counters: reading
/// the file (from the page cache) and inflating in CPU time, decoding (on several threads) in
/// real time.
void BM_LoadInParts(benchmark::State& state) {
  fs::path folder = workFolder() / "Snapshots";
  SnapshotStore::publish(SnapshotStore::stage(generated(), folder), key, folder);
  fs::path file = SnapshotStore::fileFor(key, folder);
  for (auto _ : state) {
    double t0 = threadCpuMs();
    auto bytes = SnapshotStore::readFile(file, SnapshotStore::defaultMaxJsonBytes);
    double t1 = threadCpuMs();
    LoadedText json(SnapshotStore::inflated(bytes.view().substr(SnapshotStore::magic.size()),
                                            SnapshotStore::defaultMaxJsonBytes));
    double t2 = threadCpuMs();
    auto decodeStart = std::chrono::steady_clock::now();
    Snapshot snapshot = brisek::snapshot_json::decodeConsumable(json);
    std::chrono::duration<double, std::milli> decoding =
        std::chrono::steady_clock::now() - decodeStart;
    state.counters["readMs"] = t1 - t0;
    state.counters["inflateMs"] = t2 - t1;
    state.counters["decodeMs"] = decoding.count();
    state.PauseTiming();
    dropLoaded(snapshot);
    state.ResumeTiming();
  }
}

/// The inflating part of a load alone, on the packed text in memory.
void BM_Inflate(benchmark::State& state) {
  static const std::string packed = SnapshotStore::packed(generatedText());
  std::string_view stream = std::string_view(packed).substr(SnapshotStore::magic.size());
  for (auto _ : state) {
    double start = startPeak();
    auto text = SnapshotStore::inflated(stream, SnapshotStore::defaultMaxJsonBytes);
    benchmark::DoNotOptimize(text.data());
    state.counters["peakMB"] = peakSince(start);
  }
}

/// The same through the road taken when the ceiling cannot be reserved: zlib, twice (measuring,
/// then filling a buffer of the exact size).
void BM_InflateWithoutReservedRoom(benchmark::State& state) {
  static const std::string packed = SnapshotStore::packed(generatedText());
  std::string_view stream = std::string_view(packed).substr(SnapshotStore::magic.size());
  for (auto _ : state) {
    auto text = SnapshotStore::inflated(stream, std::numeric_limits<std::size_t>::max() - 4096);
    benchmark::DoNotOptimize(text.data());
  }
}

/// The decoding part of a load alone, in place as a load decodes.
void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& json = generatedText();
    SnapshotStore::PaddedBytes text(json.size());
    std::memcpy(text.data(), json.data(), json.size());
    text.resize(json.size());
    state.ResumeTiming();
    Snapshot snapshot = Snapshot::fromPaddedJson(text.data(), text.size());
    state.PauseTiming();
    static bool compared = false;
    if (!std::exchange(compared, true) && !(snapshot == generated())) {
      state.SkipWithError("the decoded snapshot differs");
    }
    { Snapshot gone = std::move(snapshot); }
    state.ResumeTiming();
  }
}

/// A load of a small snapshot (a card's source), where the fixed costs of a load show.
void BM_LoadSmall(benchmark::State& state) {
  fs::path folder = workFolder() / "Small";
  const Snapshot small = brisek::bench::generateSnapshot(static_cast<std::size_t>(state.range(0)));
  SnapshotStore::publish(SnapshotStore::stage(small, folder), key, folder);
  for (auto _ : state) {
    auto loaded = SnapshotStore::load(key, folder);
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_Search(benchmark::State& state, const char* text) {
  const Snapshot& snapshot = generated();
  for (auto _ : state) {
    auto page = snapshot.search(text, 0, 50, true, {});
    benchmark::DoNotOptimize(page);
    state.counters["matches"] = static_cast<double>(page.total);
  }
}

void BM_CatalogFiles(benchmark::State& state) {
  const Snapshot& snapshot = generated();
  for (auto _ : state) {
    auto rows = brisek::FileCatalog::catalogFiles(snapshot, false);
    benchmark::DoNotOptimize(rows.data());
    state.PauseTiming();
    state.counters["rows"] = static_cast<double>(rows.size());
    { auto gone = std::move(rows); }
    state.ResumeTiming();
  }
}

/// Five rescanned folders, as an incremental scan finds them: folders of files only (no
/// subfolders), spread over the tree, each with one file rewritten and one file added.
std::vector<Snapshot> fiveParts(const Snapshot& snapshot) {
  std::vector<std::string> leaves;
  snapshot.forEachChildren([&](std::string_view folder, const Snapshot::ChildList& list) {
    bool filesOnly = !folder.empty() && !list.empty();
    for (auto child : list) filesOnly = filesOnly && child.entry && !child.entry->isFolder();
    if (filesOnly) leaves.emplace_back(folder);
  });
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < 5 && i < leaves.size(); ++i) folders.push_back(leaves[i * leaves.size() / 5]);
  std::vector<Snapshot> parts;
  for (const auto& folder : folders) {
    auto part = snapshot.scope(folder);
    if (!part) continue;
    std::string added = folder + "/Новый файл.txt";
    brisek::Entry entry;
    entry.path = added;
    entry.name = "Новый файл.txt";
    entry.kind = brisek::EntryKind::file;
    entry.stats.files = 1;
    entry.stats.bytes = 12345;
    part->setEntry(entry);
    std::vector<std::string> children;
    for (auto child : part->childrenOrEmpty(folder)) children.emplace_back(child.path);
    for (auto& child : children) {
      if (brisek::Entry* file = part->findMutable(child); file && !file->isFolder()) {
        file->stats.bytes += 1;
        file->modified = brisek::Date{file->modified.secondsSince2001 + 1};
        break;
      }
    }
    children.push_back(added);
    part->setChildren(folder, children);
    parts.push_back(std::move(*part));
  }
  return parts;
}

void BM_ReplacingFiveFolders(benchmark::State& state) {
  const Snapshot& snapshot = generated();
  std::vector<Snapshot> parts = fiveParts(snapshot);
  std::size_t partEntries = 0;
  for (const auto& part : parts) partEntries += part.storedEntryCount();
  for (auto _ : state) {
    Snapshot merged = snapshot.replacing(parts);
    state.PauseTiming();
    state.counters["added"] = static_cast<double>(merged.changes->added);
    state.counters["modified"] = static_cast<double>(merged.changes->modified);
    { Snapshot gone = std::move(merged); }
    state.ResumeTiming();
  }
  state.counters["parts"] = static_cast<double>(parts.size());
  state.counters["partEntries"] = static_cast<double>(partEntries);
}

/// The next full scan of the same volume: every hundredth entry rewritten, every thousandth
/// gone, and as many new ones.
const Snapshot& nextScan() {
  static const Snapshot next = [] {
    Snapshot snapshot = generated();
    std::vector<std::string> paths;
    snapshot.forEachEntry([&](std::string_view path, const brisek::Entry&) { paths.emplace_back(path); });
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i % 1000 == 999) {
        snapshot.removeEntry(paths[i]);
        brisek::Entry added = *generated().find(paths[i]);
        added.path += " (2)";
        snapshot.setEntry(std::move(added));
      } else if (i % 100 == 0) {
        snapshot.findMutable(paths[i])->modified.secondsSince2001 += 1;
      }
    }
    return snapshot;
  }();
  return next;
}

void BM_ComparingWithPrevious(benchmark::State& state) {
  const Snapshot& previous = generated();
  const Snapshot& next = nextScan();
  for (auto _ : state) {
    state.PauseTiming();
    Snapshot fresh = next;
    state.ResumeTiming();
    Snapshot counted = std::move(fresh).comparing(&previous, brisek::SnapshotChanges::Mode::full);
    state.PauseTiming();
    state.counters["added"] = static_cast<double>(counted.changes->added);
    state.counters["modified"] = static_cast<double>(counted.changes->modified);
    state.counters["removed"] = static_cast<double>(counted.changes->removed);
    { Snapshot gone = std::move(counted); }
    state.ResumeTiming();
  }
}

#define ONE_SHOT(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)

ONE_SHOT(BM_Pack);
ONE_SHOT(BM_LibdeflateLevel)->Arg(4)->Arg(5)->Arg(6);
ONE_SHOT(BM_ZlibLevel6);
ONE_SHOT(BM_GzipTool6)->UseManualTime();
ONE_SHOT(BM_StagePublish);
ONE_SHOT(BM_Load);
ONE_SHOT(BM_LoadInParts);
ONE_SHOT(BM_Inflate);
ONE_SHOT(BM_InflateWithoutReservedRoom);
ONE_SHOT(BM_Decode);
BENCHMARK(BM_LoadSmall)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, oneCommonWord, "серия")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, twoWords, "épisode 12")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, nothingMatches, "zzzzzz")->Unit(benchmark::kMillisecond);
ONE_SHOT(BM_CatalogFiles);
ONE_SHOT(BM_ReplacingFiveFolders);
ONE_SHOT(BM_ComparingWithPrevious);

}  // namespace

BENCHMARK_MAIN();
