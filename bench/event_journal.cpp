// The event journal's watcher on a generated tree of 50,000 folders: how long start-up takes until
// every folder is watched, how many kernel watches it holds, and how long a checkpoint takes after
// a burst of 10,000 file changes.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "BrisekCore/Volumes/VolumeEvents.h"

namespace {

namespace fs = std::filesystem;

constexpr int topFolders = 50;
constexpr int foldersEach = 999;  // 50 + 50 * 999 = 50,000 folders below the root
constexpr int burstChanges = 10'000;

/// The generated tree, made once for the whole program and removed at exit.
class Tree {
 public:
  static Tree& shared() {
    static Tree tree;
    return tree;
  }
  const fs::path& root() const { return root_; }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brisek-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (int top = 0; top < topFolders; ++top) {
      fs::path folder = root_ / ("t" + std::to_string(top));
      ::mkdir(folder.c_str(), 0755);
      for (int inner = 0; inner < foldersEach; ++inner) {
        ::mkdir((folder / ("f" + std::to_string(inner))).c_str(), 0755);
      }
    }
  }
  fs::path root_;
};

brisek::MountedVolume volume() {
  return brisek::MountedVolume("bench", "Bench", true, std::nullopt, Tree::shared().root(), "1");
}

/// Watches held by every inotify descriptor of this process, as the kernel lists them.
long kernelWatches() {
  long count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("inotify wd:")) ++count;
    }
  }
  return count;
}

void BM_WatcherStartUp(benchmark::State& state) {
  auto target = volume();
  long watches = 0;
  for (auto _ : state) {
    auto watcher = brisek::VolumeEvents::start(target);
    if (!watcher) {
      state.SkipWithError("the watcher did not start");
      return;
    }
    // The first answer waits until every folder is watched.
    benchmark::DoNotOptimize(watcher->watchCount());
    state.PauseTiming();
    watches = kernelWatches();
    watcher.reset();
    state.ResumeTiming();
  }
  state.counters["kernelWatches"] = static_cast<double>(watches);
}

void writeFile(const fs::path& path, int round) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = std::to_string(round);
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

/// 10,000 writes to `files` distinct files spread over `folders` folders; then one checkpoint.
void BM_CheckpointAfterBurst(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  const int files = static_cast<int>(state.range(1));
  auto watcher = brisek::VolumeEvents::start(volume());
  if (!watcher) {
    state.SkipWithError("the watcher did not start");
    return;
  }
  brisek::Date date{700'000'000.0};
  watcher->commit(watcher->checkpoint(std::nullopt, true), date);
  const fs::path& root = Tree::shared().root();
  int round = 0;
  double listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int change = 0; change < burstChanges; ++change) {
      int file = change % files;
      int folder = file % folders;
      fs::path path = root / ("t" + std::to_string(folder % topFolders)) /
                      ("f" + std::to_string(folder / topFolders)) /
                      ("file" + std::to_string(file / folders) + ".txt");
      writeFile(path, round);
    }
    state.ResumeTiming();
    auto checkpoint = watcher->checkpoint(date, false);
    state.PauseTiming();
    listed = checkpoint.directories ? static_cast<double>(checkpoint.directories->size()) : -1;
    date = date.adding(1);
    watcher->commit(checkpoint, date);
    state.ResumeTiming();
  }
  // -1: the checkpoint asked for a whole-volume scan.
  state.counters["folders"] = listed;
}

BENCHMARK(BM_WatcherStartUp)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_CheckpointAfterBurst)
    ->Args({100, 1'000})
    ->Args({10'000, 10'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
