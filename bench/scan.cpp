// The walk, the whole scan and the live listing over a generated tree held in memory (/dev/shm
// when there is one). bench/scan_side_by_side.sh compares the scan with other tools on a tree of
// a million entries.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/VolumeTraversal.h"

namespace {

namespace fs = std::filesystem;

const char* kNames[] = {"Фильм", "Lesson", "Café", "Cafe\xcc\x81", "Сезон", "Track", "Ёлка"};
const char* kExtensions[] = {".pdf", ".txt", ".jpg", ".epub", ".srt", ""};

void touch(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, size) != 0) {
    // A size that cannot be set leaves an empty file; the walk does not care.
  }
  ::close(fd);
}

// Fan-out 6 folders and 14 files per folder, 5 levels: about 130,000 entries.
std::size_t fill(const fs::path& folder, int depth, unsigned& seed) {
  std::size_t made = 0;
  for (int i = 0; i < 14; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::string name = std::string(kNames[seed % 7]) + " " + std::to_string(i + 1) +
                       kExtensions[(seed >> 8) % 6];
    touch(folder / name, static_cast<off_t>((seed >> 4) % 5'000'000));
    ++made;
  }
  if (depth == 0) return made;
  for (int i = 0; i < 6; ++i) {
    // Numbered apart from the files (1 to 14), so that a file without extension never takes a
    // folder's name.
    fs::path child =
        folder / (std::string(i == 0 ? "." : "") + kNames[i] + " " + std::to_string(i + 101));
    fs::create_directory(child);
    made += 1 + fill(child, depth - 1, seed);
  }
  return made;
}

struct Tree {
  fs::path root;
  std::size_t entries = 0;
  Tree() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "brisek-bench-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    unsigned seed = 7;
    entries = fill(root, 5, seed);
    fs::create_directory(root / "wide");
    for (int i = 0; i < 2000; ++i) touch(root / "wide" / ("Lesson " + std::to_string(i) + ".txt"), i);
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Tree& tree() {
  static Tree shared;
  return shared;
}

// The walk alone, with 0 (the walk reads every folder itself), 2, 4 and 8 reader threads.
void BM_Traversal(benchmark::State& state) {
  const Tree& t = tree();
  auto readers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    brisek::VolumeTraversal traversal(t.root.string(), readers);
    std::size_t count = 0;
    while (traversal.next() != nullptr) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.entries));
}
BENCHMARK(BM_Traversal)->Arg(0)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scan(benchmark::State& state) {
  const Tree& t = tree();
  brisek::MountedVolume volume("bench", "Bench", true, std::nullopt, t.root, "1");
  for (auto _ : state) {
    brisek::Snapshot snapshot =
        brisek::SnapshotReader::scan(volume, "", nullptr, 4, brisek::SnapshotReader::measureDuration);
    benchmark::DoNotOptimize(snapshot.entryCount());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.entries));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LivePage(benchmark::State& state) {
  const Tree& t = tree();
  brisek::MountedVolume volume("bench", "Bench", true, std::nullopt, t.root, "1");
  for (auto _ : state) {
    brisek::EntryPage page = brisek::SnapshotReader::livePage(volume, "wide", 1000, 200);
    benchmark::DoNotOptimize(page.rows.size());
  }
}
BENCHMARK(BM_LivePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
