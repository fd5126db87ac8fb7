// Following the mounted volumes with many mounts: discovery, applying a volume list in the
// controller, the view state's volume list, and the time from a mount or unmount of the system
// to the page's change hook.
//
// The volumes are real where the machine allows it: 50 small ext4 images attached to loop
// devices and mounted (needs root), plus one more that the event benchmark mounts and unmounts.
// Where mounting is refused, the list benchmarks run over 50 folders presented as volumes (a fake
// table) and the discovery and event benchmarks are skipped, saying why.
//
//   bench_volumes [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekApp/Services/SystemVolumes.h"
#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

#include "QuietServices.h"

namespace {

using namespace brisek;
using namespace brisek::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int volumeCount = 50;

std::optional<std::string> runTool(const std::string& program,
                                   const std::vector<std::string>& arguments) {
  ChildProcess::Options options;
  options.timeLimit = std::chrono::seconds(30);
  auto result = ChildProcess::run(program, arguments, options);
  if (!result || result->exitStatus != 0) return std::nullopt;
  return result->output;
}

/// The mounts of the run: made once, taken down when the program ends.
class Mounts {
 public:
  static Mounts& shared() {
    static Mounts mounts;
    return mounts;
  }

  bool real() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const fs::path& folder() const { return folder_; }
  /// The loop device and mount point of the extra volume of the event benchmark.
  const std::string& spareDevice() const { return spare_.device; }
  const fs::path& sparePoint() const { return spare_.point; }

 private:
  struct Disk {
    std::string device;
    fs::path point;
    bool mounted = false;
  };

  Mounts() {
    std::string pattern = (fs::temp_directory_path() / "brisek-bench-volumes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    for (int i = 0; i <= volumeCount && why_.empty(); ++i) {
      Disk disk;
      disk.point = folder_ / ("Диск " + std::to_string(i));
      fs::create_directories(disk.point);
      fs::path image = folder_ / ("disk" + std::to_string(i) + ".img");
      if (std::FILE* made = std::fopen(image.c_str(), "w")) std::fclose(made);
      fs::resize_file(image, 4 << 20);
      if (!runTool("/usr/sbin/mkfs.ext4", {"-q", "-L", "Том " + std::to_string(i), image})) {
        why_ = "mkfs.ext4 is not available";
        break;
      }
      auto device = runTool("/usr/sbin/losetup", {"--find", "--show", image});
      if (!device) {
        why_ = "no loop device can be attached here";
        break;
      }
      disk.device = device->substr(0, device->find('\n'));
      disks_.push_back(disk);
      if (i == volumeCount) break;  // the spare stays unmounted
      if (::mount(disk.device.c_str(), disk.point.c_str(), "ext4", 0, nullptr) != 0) {
        why_ = "mounting is refused here";
        break;
      }
      disks_.back().mounted = true;
    }
    if (why_.empty()) spare_ = disks_.back();
  }
  ~Mounts() {
    for (auto& disk : disks_) {
      ::umount2(disk.point.c_str(), MNT_DETACH);
      if (!disk.device.empty()) runTool("/usr/sbin/losetup", {"-d", disk.device});
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
  std::vector<Disk> disks_;
  Disk spare_;
  std::string why_;
};

class CountingPage : public PageHost {
 public:
  void evaluate(std::string_view) override {
    ++hooks;
    last = Clock::now();
  }
  int hooks = 0;
  Clock::time_point last;
};

/// The system's machine without the 3-second timer, so that the event benchmark measures the
/// notification's own way to the hook and no tick's discovery is in flight when a mount comes.
class QuietMachine : public SystemMachine {
 public:
  std::unique_ptr<Subscription> repeat(std::chrono::milliseconds,
                                       std::function<void()>) override {
    return std::make_unique<Subscription>();
  }
};

Runtime& mainRuntime() {
  static bool adopted = [] {
    Runtime::standard().adoptCurrentThread();
    return true;
  }();
  (void)adopted;
  return Runtime::standard();
}

/// A controller over `volumes` with a library in which every listed volume is a registered disk.
struct Subject {
  explicit Subject(std::shared_ptr<Volumes> source)
      : volumes(std::move(source)),
        controller(mainRuntime(),
                   Services{std::make_shared<ScriptedPanels>(), std::make_shared<NoShell>(),
                            std::make_shared<NoWorkspace>(), std::make_shared<MemoryDefaults>(),
                            std::make_shared<QuietMachine>(), volumes}) {
    controller.attachWindow(window, page);
  }

  void openLibraryOfEveryVolume(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::shared_ptr<LibraryStore> store = LibraryStore::create(folder);
    auto listed = volumes->mounted();
    store->update([&](Library& library) {
      for (const auto& volume : listed) library.registerVolume(volume);
    });
    controller.setLibrary(store);
    controller.updateVolumes(listed);
    settle();
  }

  void settle() {
    Runtime& runtime = mainRuntime();
    runtime.runUntil([&] {
      runtime.drain();
      return runtime.idle() && !controller.discovery.valid();
    });
  }

  std::shared_ptr<Volumes> volumes;
  std::shared_ptr<CountingPage> page = std::make_shared<CountingPage>();
  std::shared_ptr<NoWindow> window = std::make_shared<NoWindow>();
  Controller controller;
};

/// The volumes of the list benchmarks: the real ones, else 50 folders presented as volumes.
std::shared_ptr<Volumes> listSource(benchmark::State& state) {
  Mounts& mounts = Mounts::shared();
  if (mounts.real()) {
    state.SetLabel("loop-mounted ext4");
    return std::make_shared<SystemVolumes>();
  }
  state.SetLabel("folders presented as volumes (" + mounts.why() + ")");
  auto folders = std::make_shared<FolderVolumes>();
  for (int i = 0; i < volumeCount; ++i) {
    fs::path root = mounts.folder() / ("Папка " + std::to_string(i));
    fs::create_directories(root);
    char identity[40];
    std::snprintf(identity, sizeof identity, "00000000-0000-4000-8000-%012d", i);
    folders->mount({identity, root, "", i % 2 == 0, 1'000'000'000, ""});
  }
  return folders;
}

// One discovery: the mount table read and every listed volume's identity, label and capacity.
void BM_Discovery(benchmark::State& state) {
  Mounts& mounts = Mounts::shared();
  if (!mounts.real()) return state.SkipWithError(mounts.why().c_str());
  std::size_t listed = 0;
  for (auto _ : state) {
    auto volumes = VolumeDiscovery::mounted();
    listed = volumes.size();
    benchmark::DoNotOptimize(volumes);
  }
  state.counters["volumes"] = static_cast<double>(listed);
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond);

// Applying a changed list of 50 volumes to a library of 50 disks (one volume's name differs
// each time, so the list is applied in full and nothing is re-armed), with the change hook.
void BM_ApplyVolumeList(benchmark::State& state) {
  Subject subject(listSource(state));
  subject.openLibraryOfEveryVolume(Mounts::shared().folder() / "apply.brisek");
  std::vector<MountedVolume> lists[2] = {subject.volumes->mounted(), subject.volumes->mounted()};
  lists[1][0].name += " (renamed)";
  int which = 0;
  for (auto _ : state) {
    subject.controller.updateVolumes(lists[which ^= 1]);
  }
  state.counters["volumes"] = static_cast<double>(lists[0].size());
  subject.settle();
}
BENCHMARK(BM_ApplyVolumeList)->Unit(benchmark::kMicrosecond);

// The view state with 50 volumes offered and 50 disks: built and encoded.
void BM_StateWithVolumes(benchmark::State& state) {
  Subject subject(listSource(state));
  subject.openLibraryOfEveryVolume(Mounts::shared().folder() / "state.brisek");
  for (auto _ : state) {
    PageValue value = subject.controller.state();
    benchmark::DoNotOptimize(value);
  }
  state.counters["volumes"] = static_cast<double>(subject.controller.volumes.size());
  subject.settle();
}
BENCHMARK(BM_StateWithVolumes)->Unit(benchmark::kMicrosecond);

// From the call of mount(2) of one more volume to the change hook that shows it (the system's
// mount, the table's notification, a discovery, applying the list), and from the call of
// umount(2) to the hook that shows it gone; how long the two calls themselves took; and the
// longest stall of the main context's 1 ms heartbeat over all of it. The mounts and unmounts
// are made on a thread of their own while the main thread runs its context, as the system makes
// them beside the program.
void BM_MountEventToChangeHook(benchmark::State& state) {
  Mounts& mounts = Mounts::shared();
  if (!mounts.real()) return state.SkipWithError(mounts.why().c_str());
  state.SetLabel("loop-mounted ext4");
  Subject subject(std::make_shared<SystemVolumes>());
  subject.openLibraryOfEveryVolume(mounts.folder() / "events.brisek");
  subject.controller.start();
  subject.settle();
  Runtime& runtime = mainRuntime();
  MainContextHeartbeat heartbeat(runtime);
  std::vector<double> unmounts, mountCalls, unmountCalls;
  // Runs the system call on another thread and waits for the hook; answers the seconds from the
  // call to the hook and those the call took, or nothing when it failed.
  auto measure = [&](auto call) -> std::optional<std::pair<double, double>> {
    int before = subject.page->hooks;
    std::atomic<bool> failed = false;
    Clock::time_point start = Clock::now();
    std::atomic<Clock::rep> returned = 0;
    std::thread system([&] {
      failed = call() != 0;
      returned = Clock::now().time_since_epoch().count();
    });
    // The main thread runs its context until the hook came and the call returned, so that it
    // never waits for the system call itself.
    runtime.runUntil(
        [&] { return failed || (subject.page->hooks > before && returned.load() != 0); },
        std::chrono::seconds(10));
    system.join();
    if (failed) return std::nullopt;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    return std::pair{seconds(subject.page->last - start),
                     seconds(Clock::duration(returned.load()) - start.time_since_epoch())};
  };
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2] * 1000;
  };
  for (auto _ : state) {
    auto mounted = measure([&] {
      return ::mount(mounts.spareDevice().c_str(), mounts.sparePoint().c_str(), "ext4", 0, nullptr);
    });
    if (!mounted) return state.SkipWithError("the spare volume cannot be mounted");
    state.SetIterationTime(mounted->first);
    mountCalls.push_back(mounted->second);
    subject.settle();  // the new volume's first check
    auto unmounted = measure([&] { return ::umount(mounts.sparePoint().c_str()); });
    if (!unmounted) return state.SkipWithError("the spare volume cannot be unmounted");
    unmounts.push_back(unmounted->first);
    unmountCalls.push_back(unmounted->second);
    subject.settle();  // the discovery the unmount asked for
  }
  state.counters["mount_call_median_ms"] = median(mountCalls);
  state.counters["unmount_to_hook_median_ms"] = median(unmounts);
  state.counters["unmount_call_median_ms"] = median(unmountCalls);
  state.counters["longest_stall_ms"] =
      std::chrono::duration<double, std::milli>(heartbeat.longestGap()).count();
  subject.controller.stop();
}
BENCHMARK(BM_MountEventToChangeHook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
