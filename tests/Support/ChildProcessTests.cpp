/*
 * Runs real system tools through `ChildProcess::run` and checks what the child receives, what
 * comes back and how the run is bounded. A result without an exit status means the child was
 * stopped, while no result at all means it could not be started. The tests that stop a child or
 * fail to start one end by checking that none is left to reap.
 */
#include "BrisekCore/Support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "BrisekCore/Support/Posix.h"

namespace brisek {
namespace {

// With WNOHANG `waitpid` gives 0 while a child still runs and its id if it has ended unreaped;
// only ECHILD proves there is none. The call reaps such a child itself, so a second call could
// hide the failure.
bool noChildLeft() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcess, RunsWithAMinimalEnvironmentAndNoInheritedDescriptors) {
  ::setenv("UNZIP", "-o", 1);
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC on purpose
  ASSERT_TRUE(leaked);

  auto environment = ChildProcess::run("/usr/bin/env", {}, {});
  ASSERT_TRUE(environment.has_value());
  EXPECT_EQ(environment->exitStatus, 0);
  // The whole environment is this one line, so `UNZIP` set above did not get through.
  EXPECT_EQ(environment->output, "LC_ALL=C.UTF-8\n");

  // The child tests its own descriptor table.
  std::string path = "/proc/self/fd/" + std::to_string(leaked.get());
  auto probe = ChildProcess::run("/usr/bin/test", {"-e", path}, {});
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->exitStatus, 1);
  // The counter-check: a descriptor that must be open is found, so the status 1 above means
  // "closed" and not a broken probe.
  probe = ChildProcess::run("/usr/bin/test", {"-e", "/proc/self/fd/2"}, {});
  EXPECT_EQ(probe->exitStatus, 0);
  ::unsetenv("UNZIP");
}

TEST(ChildProcess, PassesChosenDescriptorsAndArgumentsVerbatim) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  ASSERT_EQ(::write(writeEnd.get(), "passed", 6), 6);
  // `cat` sees the end of the pipe only once every write end is closed.
  writeEnd.reset();
  ChildProcess::Options options;
  options.passedDescriptors = {readEnd.get()};
  // The passed descriptor appears as 3 in the child, whatever its number is here.
  auto result = ChildProcess::run("/bin/cat", {"/proc/self/fd/3"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "passed");

  result = ChildProcess::run("/bin/echo", {"$HOME", "a b", "; rm -rf /", ""}, {});
  // No shell expands or splits anything; the empty last argument accounts for the space before the
  // newline.
  EXPECT_EQ(result->output, "$HOME a b ; rm -rf / \n");
}

TEST(ChildProcess, CapsOutputAndKillsTheChild) {
  ChildProcess::Options options;
  options.outputLimit = 10;
  auto start = std::chrono::steady_clock::now();
  auto result = ChildProcess::run("/usr/bin/yes", {}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->outputExceeded);
  // The limit of 10 plus the one byte that shows there was more.
  EXPECT_EQ(result->output.size(), 11u);
  EXPECT_FALSE(result->exitStatus.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, KillsAndReapsAChildPastItsTimeLimit) {
  ChildProcess::Options options;
  options.timeLimit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  // Holds its output open without writing: only the time limit ends it.
  auto result = ChildProcess::run("/bin/sleep", {"120"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timedOut);
  EXPECT_FALSE(result->exitStatus.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(noChildLeft());

  // A child that closes its output but keeps running is bounded too.
  result = ChildProcess::run("/bin/sh", {"-c", "exec >&-; sleep 120"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, ReportsExitStatusAndAFailedStart) {
  auto result = ChildProcess::run("/bin/false", {}, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitStatus, 1);
  EXPECT_FALSE(ChildProcess::run("/nonexistent/tool", {}, {}).has_value());
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
}  // namespace brisek
