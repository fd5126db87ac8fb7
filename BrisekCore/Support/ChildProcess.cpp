/*
 * Runs one child from spawn to reap under a single deadline. `run` prepares the pipe, the
 * descriptors and the signal state, spawns the child, then alternates poll and read until the
 * output ends, the limit is passed or time runs out. `reap` then collects the exit within whatever
 * time is left and kills a child that overstays. Once the spawn has succeeded, the code must reach
 * `reap`, or a zombie stays behind.
 */
#include "BrisekCore/Support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "BrisekCore/Support/Posix.h"

namespace brisek {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the attribute and file-action objects of one posix_spawn call.
struct SpawnSetup {
  // Each object may be destroyed only after its init succeeded, so a flag is set right after each
  // init and an early return cleans up exactly what exists.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsReady = false;
  bool attributesReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

// The wait in the form poll takes, never negative, since a negative timeout would wait forever. It
// is capped at a minute: with 90 seconds left poll gets 60000, and the caller must check the clock
// and poll again.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

// Waits for the child until the deadline, then kills it; always reaps it. Returns the wait
// status and whether the kill was needed.
std::pair<int, bool> reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  // The pause doubles from 200 microseconds up to 20 milliseconds, so a child that exits at once
  // is noticed quickly and a slow one costs few wakeups.
  auto pause = std::chrono::microseconds(200);
  while (true) {
    // Asked before the clock is checked, so a child that has already exited keeps its real status
    // even when the deadline has passed.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return {status, false};
    if (done < 0 && errno != EINTR) return {0, false};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
  ::kill(pid, SIGKILL);
  // This wait has no time limit, because SIGKILL cannot be caught or ignored.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {status, true};
}

}  // namespace

std::optional<ChildProcess::Result> ChildProcess::run(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const Options& options) {
  // Taken before any setup, so that spawning, reading and exiting share one limit.
  const auto deadline = Clock::now() + options.timeLimit;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);

  SpawnSetup setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return std::nullopt;
  setup.actionsReady = true;
  if (posix_spawnattr_init(&setup.attributes) != 0) return std::nullopt;
  setup.attributesReady = true;

  // The passed descriptors are first moved above every number the child will use, so that
  // placing them at 3, 4, ... cannot overwrite one another or the pipe.
  const int passedCount = static_cast<int>(options.passedDescriptors.size());
  std::vector<UniqueFd> staged;
  for (int fd : options.passedDescriptors) {
    // With two passed descriptors the child uses 0 to 4 and the copies start at 7.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + passedCount + 2);
    if (copy < 0) return std::nullopt;
    staged.emplace_back(copy);
  }
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in this order in the child. The pipe must reach 1 before 3, 4, ... are filled,
  // since its own number may be one of those.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  for (int i = 0; rc == 0 && i < passedCount; ++i) {
    // dup2 clears close-on-exec on the new number, so it survives the exec while the staged copy
    // does not.
    rc = posix_spawn_file_actions_adddup2(&setup.actions, staged[i].get(), 3 + i);
  }
  // Everything else is closed, also descriptors that a library opened without O_CLOEXEC.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3 + passedCount);
  if (rc != 0) return std::nullopt;

  // The child starts with default signal handling and no blocked signals, whatever this
  // process has set (a closed pipe then ends it as it should).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Without these flags the mask and the defaults set above would be ignored.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                  envp.data()) != 0) {
    return std::nullopt;
  }
  // The parent's copy of the write end must go, or the read below would never see the end of the
  // output.
  writeEnd.reset();
  staged.clear();

  Result result;
  // One byte over the limit tells a full output from an excess: with a limit of 10, ten bytes and
  // then the end are accepted, and an eleventh sets `outputExceeded`.
  const std::size_t ceiling = options.outputLimit + 1;
  bool stop = false;
  while (!stop && result.output.size() < ceiling) {
    pollfd waitFor{readEnd.get(), POLLIN, 0};
    int ready = ::poll(&waitFor, 1, millisecondsLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // A poll that returns nothing may only have reached the one-minute cap, so the clock
      // decides.
      if (Clock::now() >= deadline) {
        result.timedOut = true;
        break;
      }
      continue;
    }
    std::size_t want = std::min<std::size_t>(ceiling - result.output.size(), 65536);
    std::size_t used = result.output.size();
    result.output.resize(used + want);
    ssize_t n = ::read(readEnd.get(), result.output.data() + used, want);
    if (n < 0) {
      result.output.resize(used);
      if (errno == EINTR || errno == EAGAIN) continue;
      stop = true;
    } else {
      // Cut back to what arrived, because the size of the string is both the count and the next
      // write position.
      result.output.resize(used + static_cast<std::size_t>(n));
      if (n == 0) stop = true;
    }
  }
  result.outputExceeded = result.output.size() > options.outputLimit;
  if (result.outputExceeded || result.timedOut) ::kill(pid, SIGKILL);
  // Closed before the wait, so that a child still writing gets SIGPIPE instead of blocking on a
  // full pipe.
  readEnd.reset();

  // After a timeout no more time is granted. Otherwise a child that closed its output but still
  // runs has until the deadline.
  auto [status, killed] = reap(pid, result.timedOut ? Clock::now() : deadline);
  if (killed) result.timedOut = true;
  if (WIFEXITED(status) && !killed) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace brisek
