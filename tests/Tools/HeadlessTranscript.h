#pragma once

// Runs brisek-headless as a program on a transcript of input lines and reads its output lines
// back as JSON values: the way each controller command is tested as the page would use it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Support/Json.h"

namespace brisek::test {

struct HeadlessRun {
  int status = -1;
  /// Every output line, parsed, in the order written.
  std::vector<json::Value> lines;

  /// The reply to input line `number` (from 1); null when there is none.
  json::Value reply(std::size_t number) const {
    for (const auto& line : lines) {
      if (line.contains("line") && line["line"] == number) return line;
    }
    return nullptr;
  }
  /// The position of the reply to input line `number` among the output lines, or -1.
  int position(std::size_t number) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].contains("line") && lines[i]["line"] == number) return static_cast<int>(i);
    }
    return -1;
  }
};

/// Runs the program with `arguments`, its standard input being `input` (one line each).
inline HeadlessRun runHeadless(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& input,
                               const std::filesystem::path& scratch) {
  auto script = scratch / "transcript.in";
  {
    std::ofstream out(script);
    for (const auto& line : input) out << line << "\n";
  }
  // The host reads its standard input, which the child-process helper leaves on the null device:
  // a shell of the test hands it the transcript.
  std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" < \"$BRISEK_TRANSCRIPT\"",
                                 BRISEK_HEADLESS_PROGRAM};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.timeLimit = std::chrono::seconds(60);
  options.outputLimit = 64 << 20;
  options.environment = {"LC_ALL=C.UTF-8", "BRISEK_TRANSCRIPT=" + script.native()};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    options.environment.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  auto result = ChildProcess::run("/bin/sh", shell, options);
  HeadlessRun run;
  if (!result || !result->exitStatus) return run;
  run.status = *result->exitStatus;
  std::size_t start = 0;
  while (start < result->output.size()) {
    std::size_t end = result->output.find('\n', start);
    if (end == std::string::npos) end = result->output.size();
    std::string line = result->output.substr(start, end - start);
    if (!line.empty()) {
      try {
        run.lines.push_back(json::parse(line));
      } catch (const json::DecodingError&) {
        ADD_FAILURE() << "not a JSON line: " << line;
      }
    }
    start = end + 1;
  }
  return run;
}

}  // namespace brisek::test
