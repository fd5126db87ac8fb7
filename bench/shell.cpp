// Start-up of the application in a desktop session (run it with bench/shell.sh, which gives it a
// virtual X server and a session bus): the time from the program's start to its page's first
// "load finished", and to the reply of the page's first "state" request; and the resident
// memory and processor time of the program and of its web processes (the web and network
// processes with their sandbox helpers) once the page has its state.
//
// Every iteration is a new process (this program with --child), as a user's start is, running
// the application with the program's own services and a small page (bench/shell-page). A first
// start warms the caches and is not counted.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/KeyFileDefaults.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekApp/Services/SystemVolumes.h"
#include "BrisekApp/Shell/Application.h"
#include "BrisekApp/Shell/WebViewHost.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brisek;

std::int64_t monotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// The resident memory of a process in kilobytes, or 0.
long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

/// A process's parent and the processor time it has used so far, in milliseconds.
struct ProcessFacts {
  pid_t parent = 0;
  long cpuMilliseconds = 0;
};
ProcessFacts factsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  // After the name: state, parent, then eleven fields up to the user and system times.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  ProcessFacts facts;
  long user = 0, system = 0;
  rest >> field >> facts.parent;
  for (int i = 0; i < 9; ++i) rest >> field;
  rest >> user >> system;
  facts.cpuMilliseconds = (user + system) * 1000 / sysconf(_SC_CLK_TCK);
  return facts;
}

/// The resident memory (kilobytes) and processor time (milliseconds) of every descendant of
/// `ancestor`.
std::pair<long, long> descendantsUsage(pid_t ancestor) {
  long kilobytes = 0, milliseconds = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (pid <= 0 || pid == ancestor) continue;
    ProcessFacts facts = factsOf(pid);
    for (pid_t up = facts.parent; up > 1; up = factsOf(up).parent) {
      if (up == ancestor) {
        kilobytes += residentKilobytes(pid);
        milliseconds += facts.cpuMilliseconds;
        break;
      }
    }
  }
  return {kilobytes, milliseconds};
}

/// What a child watches while it starts.
struct Watch {
  Application* application;
  std::int64_t started;
  std::int64_t loaded = 0;
};

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (event == WEBKIT_LOAD_FINISHED && watch->loaded == 0) {
    watch->loaded = monotonicNanoseconds() - watch->started;
  }
}

void onTitle(GObject* view, GParamSpec*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (title == nullptr || std::string(title).rfind("state:", 0) != 0) return;
  std::int64_t answered = monotonicNanoseconds() - watch->started;
  auto [webKilobytes, webMilliseconds] = descendantsUsage(getpid());
  std::printf("%lld %lld %ld %ld %ld %ld\n", static_cast<long long>(watch->loaded),
              static_cast<long long>(answered), residentKilobytes(getpid()), webKilobytes,
              factsOf(getpid()).cpuMilliseconds, webMilliseconds);
  std::fflush(stdout);
  watch->application->quit();
}

void onActivate(GApplication*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  WebKitWebView* view = watch->application->webView()->view();
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), watch);
  g_signal_connect(view, "notify::title", G_CALLBACK(onTitle), watch);
}

/// One start of the application; prints "LOAD STATE PROGRAM_KB WEB_KB PROGRAM_CPU_MS WEB_CPU_MS"
/// (times in nanoseconds after `started`) and ends.
int runChild(std::int64_t started, const char* program) {
  Runtime& runtime = Runtime::standard();
  runtime.adoptCurrentThread();
  auto defaults = std::make_shared<KeyFileDefaults>(KeyFileDefaults::standardFile());
  Services services;
  services.defaults = defaults;
  services.machine = std::make_shared<SystemMachine>();
  services.volumes = std::make_shared<SystemVolumes>();
  ApplicationSettings settings;
  settings.entry.resources = fs::path(BRISEK_BENCH_PAGE);
  // A benchmark run is an instance of its own, beside a running program.
  settings.applicationId = "app.brisek.Benchmark";
  Application application(runtime, std::move(services), std::move(settings));
  Watch watch{&application, started};
  g_signal_connect_after(application.gtkApplication(), "activate", G_CALLBACK(onActivate), &watch);
  char* argv[] = {const_cast<char*>(program), nullptr};
  int status = application.run(1, argv);
  defaults->flush();
  return status;
}

struct Start {
  double loadSeconds = 0;
  double stateSeconds = 0;
  double programMegabytes = 0;
  double webMegabytes = 0;
  double programCpuMilliseconds = 0;
  double webCpuMilliseconds = 0;
};

/// Starts this program as a child and reads its figures.
std::optional<Start> startOnce() {
  std::string self = fs::read_symlink("/proc/self/exe");
  std::int64_t started = monotonicNanoseconds();
  std::string stamp = std::to_string(started);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  char* argv[] = {self.data(), const_cast<char*>("--child"), stamp.data(), nullptr};
  pid_t child = 0;
  int failed = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (failed != 0) {
    close(pipeFds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  long long load = 0, state = 0;
  long programKb = 0, webKb = 0, programCpu = 0, webCpu = 0;
  if (std::sscanf(output.c_str(), "%lld %lld %ld %ld %ld %ld", &load, &state, &programKb, &webKb,
                  &programCpu, &webCpu) != 6) {
    return std::nullopt;
  }
  return Start{load / 1e9,
               state / 1e9,
               programKb / 1024.0,
               webKb / 1024.0,
               static_cast<double>(programCpu),
               static_cast<double>(webCpu)};
}

void BM_StartToFirstState(benchmark::State& state) {
  static bool warmed = startOnce().has_value();
  if (!warmed) {
    state.SkipWithError("the application did not start (run it with bench/shell.sh)");
    return;
  }
  Start total;
  for (auto _ : state) {
    std::optional<Start> start = startOnce();
    if (!start) {
      state.SkipWithError("the application did not start");
      return;
    }
    state.SetIterationTime(start->stateSeconds);
    total.loadSeconds += start->loadSeconds;
    total.programMegabytes += start->programMegabytes;
    total.webMegabytes += start->webMegabytes;
    total.programCpuMilliseconds += start->programCpuMilliseconds;
    total.webCpuMilliseconds += start->webCpuMilliseconds;
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["load_ms"] = total.loadSeconds / runs * 1000;
  state.counters["program_MB"] = total.programMegabytes / runs;
  state.counters["web_MB"] = total.webMegabytes / runs;
  // Processor time until the reply: what the start costs apart from waiting for a busy machine.
  state.counters["program_cpu_ms"] = total.programCpuMilliseconds / runs;
  state.counters["web_cpu_ms"] = total.webCpuMilliseconds / runs;
}
BENCHMARK(BM_StartToFirstState)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") {
    return runChild(std::strtoll(argv[2], nullptr, 10), argv[0]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
