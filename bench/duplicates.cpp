// Duplicate finder figures.
//
//   bench_duplicates [benchmark flags]            name mode over 5,100,000 generated catalogue rows
//   bench_duplicates --make-tree DIR FILES MAXBYTES [--plain]
//                                                 writes a tree with real content: 15% of the files
//                                                 are copies (some under other names, some as whole
//                                                 copied folders unless --plain), with a few hidden
//                                                 files unless --plain
//   bench_duplicates --content DIR                content mode over DIR as one disk: prints the
//                                                 time and, on stdout, each group's sorted paths
//   bench_duplicates --name-disks DIR [RUNS]      name mode over DIR indexed once and searched as
//                                                 three disks of their own (every folder a copy
//                                                 of two others): the median time of each phase

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "BrisekCore/Catalog/DuplicateFinder.h"
#include "BrisekCore/Support/Sha256Lanes.h"
#include "CatalogueTree.h"
#include "tools/brisek-engine/TreeIndex.h"

namespace brisek {
namespace {

// The three sources are built on the first call and kept for the life of the process. BM_NameMode
// calls this before its timed loop, so building never enters the figures, and a run filtered to
// the hash benchmarks never builds them.
const std::vector<FileCatalog::Source>& catalogue() {
  static const std::vector<FileCatalog::Source> sources = [] {
    std::vector<FileCatalog::Source> list;
    for (int d = 0; d < 3; ++d) {
      FileCatalog::Index::Builder builder;
      builder.reserve(1'700'000, 1'700'000 * 64);
      bench::generateDisk(d, 1'700'000, [&](const bench::GeneratedEntry& e) {
        // Sizes from a small range so that equal names often have equal sizes too.
        std::int64_t bytes = e.kind == EntryKind::folder ? 0 : e.bytes % 4096;
        // Every row gets the same default date, so rows can differ only in path, name, kind, size
        // and the hidden flag.
        builder.add(e.path, e.name, e.kind, bytes, Date{}, 1, FileCatalog::isHiddenPath(e.path), 0);
      });
      list.emplace_back(Uuid::random(), "Disk " + std::to_string(d + 1), false,
                        builder.finish(std::nullopt));
    }
    return list;
  }();
  return sources;
}

void BM_NameMode(benchmark::State& state) {
  const auto& sources = catalogue();
  std::size_t groups = 0;
  // Where the time goes: the sets (indexing and name keys), the folder proofs, the groups.
  using Clock = std::chrono::steady_clock;
  double sets = 0, folders = 0, results = 0;
  for (auto _ : state) {
    // Both marks start at the beginning of the search. If the folder phase never reports, the sets
    // time is therefore 0 and its share falls to the folders time, instead of a mark being read
    // unset.
    Clock::time_point started = Clock::now(), foldersAt = started, resultsAt = started;
    auto report = DuplicateFinder::find(DuplicateFinder::Mode::name, sources, {}, [&](const auto& p) {
      // Only the report with nothing processed yet marks the start of the folder phase; later
      // progress reports of the same phase would move the mark forward and shorten the folders
      // time.
      if (p.phase == DuplicateFinder::Progress::Phase::folders && p.processed == 0) foldersAt = Clock::now();
      if (p.phase == DuplicateFinder::Progress::Phase::results) resultsAt = Clock::now();
    });
    Clock::time_point ended = Clock::now();
    groups = report.groups.size();
    // These are assigned, not summed, so the counters show the last iteration. With the single
    // iteration registered below, that is the whole repetition.
    sets = std::chrono::duration<double>(foldersAt - started).count();
    folders = std::chrono::duration<double>(resultsAt - foldersAt).count();
    results = std::chrono::duration<double>(ended - resultsAt).count();
  }
  // This is three disks of 1,700,000 rows, written out by hand; it must change together with the
  // counts in catalogue().
  state.counters["rows"] = 5'100'000;
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["sets_s"] = sets;
  state.counters["folders_s"] = folders;
  state.counters["results_s"] = results;
}
// One search is long enough to time by itself, so each of the three repetitions runs it once over
// the same catalogue. The CPU figure counts all threads of the process, while the reported rate
// rests on wall-clock time.
BENCHMARK(BM_NameMode)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();

// SHA-256 throughput per thread: OpenSSL's EVP on one stream beside the lanes on 1 to 4 streams,
// each stream fed 128 KiB at a time as the finder feeds it.
constexpr std::size_t hashPiece = 128 << 10;

// Holds one piece of 128 KiB for each possible lane, so no two lanes read the same memory. The
// bytes come from a fixed formula and are the same in every run.
const std::vector<std::uint8_t>& hashInput() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> data(Sha256Lanes::maxLanes * hashPiece);
    // The product is taken before the shift, and the cast keeps bits 13 to 20 of it. For i = 1,
    // 2654435761 >> 13 is 324027, whose low byte is 187.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return data;
  }();
  return bytes;
}

void BM_Sha256Evp(benchmark::State& state) {
  const auto& input = hashInput();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  // One context takes the same piece on every iteration, as one ever longer message. Setting up
  // and finishing the digest stay outside the loop, so only the update is timed.
  for (auto _ : state) EVP_DigestUpdate(context, input.data(), hashPiece);
  unsigned char digest[32];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  benchmark::DoNotOptimize(digest);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashPiece));
}
BENCHMARK(BM_Sha256Evp);

void BM_Sha256Lanes(benchmark::State& state) {
  if (!Sha256Lanes::available()) {
    state.SkipWithError("no SHA extensions");
    return;
  }
  const auto& input = hashInput();
  const auto lanes = static_cast<std::size_t>(state.range(0));
  // The vector has its full size from the start and never grows, so the pointers taken below stay
  // valid. The lane count must not exceed maxLanes, which sizes the three arrays and the shared
  // input.
  std::vector<Sha256Lanes::Stream> streams(lanes);
  Sha256Lanes::Stream* pointers[Sha256Lanes::maxLanes];
  const void* data[Sha256Lanes::maxLanes];
  std::size_t sizes[Sha256Lanes::maxLanes];
  for (std::size_t k = 0; k < lanes; ++k) {
    pointers[k] = &streams[k];
    // Lane k reads its own slice: lane 2 starts at byte 262,144.
    data[k] = input.data() + k * hashPiece;
    sizes[k] = hashPiece;
  }
  for (auto _ : state) Sha256Lanes::update(pointers, data, sizes, lanes);
  // Finishing each stream and handing over its digest keeps the hashing from being dropped as
  // unused work.
  for (auto& stream : streams) benchmark::DoNotOptimize(stream.finish());
  // The bytes of all lanes are added up: 4 lanes make 524,288 bytes an iteration. The rate is thus
  // the thread's total and compares directly with BM_Sha256Evp.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashPiece * lanes));
}
BENCHMARK(BM_Sha256Lanes)->DenseRange(1, 4)->Arg(8)->Arg(12)->Arg(13)->Arg(16);

// A xorshift generator: the same starting state gives the same sequence on every run. The state
// must not be zero, because shifts and exclusive-ors of zero give zero for ever.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// The content depends only on the seed and the size, so equal seeds and sizes give identical
// files. A size of 0 still creates the file, empty.
void writeContent(const std::filesystem::path& path, std::uint64_t seed, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // Multiplying by an odd constant modulo 2^64 maps different seeds to different states, and the
  // added 1 keeps seed 0 from giving the zero state.
  Random random{seed * 0x9E3779B97F4A7C15ull + 1};
  std::vector<std::uint64_t> block(8192);
  std::size_t written = 0;
  while (written < size) {
    for (auto& word : block) word = random.next();
    // Blocks are 65,536 bytes and the last one is cut to fit: a file of 100,000 bytes is written
    // as 65,536 and then 34,464.
    std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

int makeTree(const std::filesystem::path& root, std::size_t files, std::size_t maxBytes, bool plain) {
  // The fixed seed makes the sizes and the choice of copied files repeatable, so the same
  // arguments describe the same tree.
  Random random{12345};
  struct Made {
    std::filesystem::path path;
    std::uint64_t seed;
    std::size_t size;
  };
  std::vector<Made> made;
  // Integer division rounds the copies down and the originals take the rest: 1000 files give 150
  // copies and 850 originals.
  std::size_t copies = files * 15 / 100;
  std::size_t originals = files - copies;
  for (std::size_t i = 0; i < originals; ++i) {
    // Forty files share a folder, spread over three subfolders: file 85 goes to folder2/sub1.
    std::filesystem::path dir = root / ("folder" + std::to_string(i / 40)) / ("sub" + std::to_string(i % 3));
    // Sizes run from 1 to maxBytes; a limit of 0 or 1 makes every original empty.
    std::size_t size = maxBytes <= 1 ? 0 : 1 + random.next() % maxBytes;
    // Some pairs of equal size and different content, which only reading can tell apart.
    if (i % 50 == 1) size = made.back().size;
    std::string name = "file" + std::to_string(i) + (i % 5 == 0 ? ".mkv" : ".bin");
    if (!plain && i % 400 == 7) name = ".hidden" + std::to_string(i);
    made.push_back({dir / name, i + 1, size});
    writeContent(made.back().path, i + 1, size);
  }
  std::size_t copied = 0;
  if (!plain) {
    // Whole copied folders: about a third of the copies.
    for (std::size_t f = 0; copied < copies / 3; ++f) {
      // Stepping by 7 spreads the chosen folders. With 850 originals there are 22 folders, and the
      // picks run 0, 7, 14, 21, 6.
      std::filesystem::path from = root / ("folder" + std::to_string(f * 7 % (originals / 40 + 1)));
      // When the originals are a multiple of 40, the modulus is one more than the number of
      // folders: 680 originals fill folders 0 to 16, but 17 can be picked. Copying whole folders
      // then ends, and the loose copies below make up the count.
      if (!std::filesystem::exists(from)) break;
      std::filesystem::path to = root / ("copies" + std::to_string(f));
      // Without an overwrite option this throws if a target file already exists, so the root must
      // not hold copied folders from an earlier run.
      std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
      for (auto& entry : std::filesystem::recursive_directory_iterator(to)) {
        // Files are counted after the copy because a folder may hold fewer than 40. The target can
        // be overshot by part of a folder: for 150 copies the aim is 50, and two folders bring 80.
        if (entry.is_regular_file()) ++copied;
      }
    }
  }
  for (std::size_t i = 0; copied < copies; ++i, ++copied) {
    // The same original may be drawn more than once, so a group of equal files can have more than
    // two members.
    const Made& source = made[random.next() % made.size()];
    std::string name = i % 2 == 0 ? source.path.filename().string() : "renamed" + std::to_string(i) + ".dat";
    std::filesystem::path to = root / ("loose" + std::to_string(i / 50)) / name;
    // A name already taken in that folder is skipped. Both counters still advance, so the loop is
    // sure to end.
    if (std::filesystem::exists(to)) continue;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(source.path, to);
  }
  return 0;
}

/// User and system time of all threads of the process so far.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The groups go to standard output and the timings to standard error, so the groups of two runs
// can be compared without the times getting in the way.
int content(const std::filesystem::path& rootArgument) {
  std::filesystem::path root = std::filesystem::canonical(rootArgument);
  auto started = std::chrono::steady_clock::now();
  Uuid id = Uuid::random();
  std::vector<FileCatalog::Source> sources;
  sources.emplace_back(id, "tree", true, tool::indexDirectory(root));
  auto indexed = std::chrono::steady_clock::now();
  // Read after the tree is indexed, so that find_cpu_s covers the search alone. It adds up all
  // threads and can exceed find_s.
  double cpuBefore = processCpuSeconds();
  DuplicateFinder::Volumes volumes;
  // The volume is filed under the same id as the source, which ties the indexed paths to the root
  // where their contents can be read.
  volumes.emplace(id, MountedVolume("tree", "tree", true, std::nullopt, root, "0"));
  // When the phases begin: reading contents, proving folders, assembling the groups.
  using Clock = std::chrono::steady_clock;
  Clock::time_point checkingAt = indexed, foldersAt = indexed, resultsAt = indexed;
  auto report = DuplicateFinder::find(DuplicateFinder::Mode::content, sources, volumes, [&](const auto& p) {
    using Phase = DuplicateFinder::Progress::Phase;
    // Only a phase's opening report, with nothing processed and no file named, may set a mark; the
    // others would move it later.
    if (p.processed != 0 || p.fileName) return;
    if (p.phase == Phase::checking) checkingAt = Clock::now();
    if (p.phase == Phase::folders) foldersAt = Clock::now();
    if (p.phase == Phase::results) resultsAt = Clock::now();
  });
  auto found = std::chrono::steady_clock::now();
  double searchCpu = processCpuSeconds() - cpuBefore;
  std::vector<std::vector<std::string>> groups;
  for (const auto& group : report.groups) {
    std::vector<std::string> paths;
    for (const auto& item : group.items()) paths.push_back((root / item.path).string());
    // Paths are sorted within each group and then the groups among themselves, so the output does
    // not depend on the order in which the finder reports them.
    std::sort(paths.begin(), paths.end());
    groups.push_back(paths);
  }
  std::sort(groups.begin(), groups.end());
  for (const auto& group : groups) {
    for (const auto& path : group) std::cout << path << "\n";
    std::cout << "\n";
  }
  // The marks follow one another, so indexing_s, checking_s, folders_s and results_s add up to
  // find_s. The time to index the tree is scan_s, which is not part of it.
  std::cerr << "scan_s " << std::chrono::duration<double>(indexed - started).count() << " find_s "
            << std::chrono::duration<double>(found - indexed).count() << " groups "
            << report.groups.size() << " checked " << report.checked << " unavailable "
            << report.unavailable << " find_cpu_s " << searchCpu << " indexing_s "
            << std::chrono::duration<double>(checkingAt - indexed).count() << " checking_s "
            << std::chrono::duration<double>(foldersAt - checkingAt).count() << " folders_s "
            << std::chrono::duration<double>(resultsAt - foldersAt).count() << " results_s "
            << std::chrono::duration<double>(found - resultsAt).count() << "\n";
  return 0;
}

/// Name mode over one tree as three disks: the times of the phases, medians of `runs` runs.
int nameDisks(const std::filesystem::path& rootArgument, int runs) {
  std::filesystem::path root = std::filesystem::canonical(rootArgument);
  FileCatalog::Index index = tool::indexDirectory(root);
  std::vector<FileCatalog::Source> sources;
  for (int d = 0; d < 3; ++d) {
    // All three sources get the same index under ids of their own, so every path occurs once on
    // each disk and the tree is read from the file system only once.
    sources.emplace_back(Uuid::random(), "Disk " + std::to_string(d + 1), false, index);
  }
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::vector<double> sets, folders, results, total;
  std::size_t groups = 0;
  for (int run = 0; run < runs; ++run) {
    Clock::time_point started = Clock::now(), foldersAt = started, resultsAt = started;
    auto report = DuplicateFinder::find(DuplicateFinder::Mode::name, sources, {}, [&](const auto& p) {
      using Phase = DuplicateFinder::Progress::Phase;
      if (p.phase == Phase::folders && p.processed == 0) foldersAt = Clock::now();
      if (p.phase == Phase::results) resultsAt = Clock::now();
    });
    Clock::time_point ended = Clock::now();
    groups = report.groups.size();
    sets.push_back(seconds(foldersAt - started));
    folders.push_back(seconds(resultsAt - foldersAt));
    results.push_back(seconds(ended - resultsAt));
    total.push_back(seconds(ended - started));
  }
  // Takes its vector by value, so sorting leaves the caller's order alone. It needs at least one
  // run; 5 runs give the third smallest value, and 4 runs give the upper of the middle two. Each
  // phase has its own median, so the phases need not add up to the total.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::cout << "rows " << index.size() * 3 << " groups " << groups << " total_s " << median(total)
            << " sets_s " << median(sets) << " folders_s " << median(folders) << " results_s "
            << median(results) << "\n";
  return 0;
}

}  // namespace
}  // namespace brisek

int main(int argc, char** argv) {
  // The file's own modes are tried before the benchmark library sees the arguments. A mode given
  // with too few arguments matches none of these tests and goes on to the benchmarks.
  if (argc >= 5 && std::strcmp(argv[1], "--make-tree") == 0) {
    bool plain = argc >= 6 && std::strcmp(argv[5], "--plain") == 0;
    return brisek::makeTree(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), plain);
  }
  if (argc == 3 && std::strcmp(argv[1], "--content") == 0) return brisek::content(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--name-disks") == 0) {
    return brisek::nameDisks(argv[2], argc >= 4 ? std::stoi(argv[3]) : 5);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
