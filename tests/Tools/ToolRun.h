#pragma once

// Runs the developer programs as child processes, as a user runs them.

#include <chrono>
#include <string>
#include <vector>

#include "BrisekCore/Support/ChildProcess.h"

namespace brisek::test {

struct ToolRun {
  /// The exit status; -1 when a signal ended the program (a crash) or it did not start.
  int status = -1;
  std::string output;
  bool timedOut = false;
};

/// Runs `program` with `arguments`; a run past `timeLimit` is killed and says so. A crash under
/// the sanitizers aborts rather than exiting with status 1, so it can never pass for a refusal.
inline ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds timeLimit = std::chrono::seconds(60)) {
  ChildProcess::Options options;
  options.timeLimit = timeLimit;
  options.environment.push_back("ASAN_OPTIONS=abort_on_error=1:detect_leaks=0");
  auto result = ChildProcess::run(program, arguments, options);
  if (!result) return {};
  return {result->exitStatus.value_or(-1), result->output, result->timedOut};
}

}  // namespace brisek::test
