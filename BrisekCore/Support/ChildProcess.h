#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brisek {

/// Runs a program as a child process and collects a bounded amount of its standard output.
///
/// The child is started with posix_spawn from an argument array (never a shell), with a fixed
/// minimal environment, standard input and standard error on the null device, standard output on
/// a pipe, and every other descriptor of this process closed (except the ones the caller hands
/// over on purpose). The output is read in blocks of at most 64 KiB until the child closes it,
/// until more than `outputLimit` bytes have arrived, or until the time limit has passed; in the
/// last two cases the child is killed. The child is always reaped before `run` returns, so no
/// process outlives the call.
///
/// Blocks the calling thread; several calls may run at once on different threads. Holds no
/// state between calls.
struct ChildProcess {
  ChildProcess() = delete;

  struct Options {
    /// The most bytes of standard output kept; at most `outputLimit` + 1 are ever read, and
    /// reading more than `outputLimit` ends the child.
    std::size_t outputLimit = 1 << 20;
    /// How long the child may run, output read and exit included.
    std::chrono::milliseconds timeLimit{10'000};
    /// The child's whole environment.
    std::vector<std::string> environment{"LC_ALL=C.UTF-8"};
    /// Descriptors of this process that the child gets as 3, 4, ... in this order; all others
    /// stay closed in the child.
    std::vector<int> passedDescriptors;
  };

  struct Result {
    /// The exit status when the child exited normally; absent when a signal ended it (the kill
    /// of an overrun included).
    std::optional<int> exitStatus;
    /// What the child wrote, at most `outputLimit` + 1 bytes.
    std::string output;
    /// More than `outputLimit` bytes arrived.
    bool outputExceeded = false;
    /// The time limit passed and the child was killed.
    bool timedOut = false;
  };

  /// Runs `program` (an absolute path) with `arguments` (argv[1] onwards). Returns nothing when
  /// the child could not be started (no pipe, no such program). Never throws for the child's
  /// failures; std::bad_alloc may pass.
  static std::optional<Result> run(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const Options& options);
};

}  // namespace brisek
