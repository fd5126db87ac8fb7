#pragma once

// The engine's side of the side-by-side benchmarks: `brisek-engine scan TREE --save FILE` run
// as a child process, each iteration timed by hand.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "BrisekCore/Support/ChildProcess.h"

namespace brisek::bench {

/// Runs the engine's scan of `tree` with the snapshot saved at `saved` once per iteration, with
/// the environment that changes both sides alike (malloc's huge pages, a library path without
/// FFmpeg) passed on; skips with an error when `engine` is empty or the scan fails.
inline void engineScanSave(benchmark::State& state, const std::filesystem::path& tree,
                           const std::string& engine, const std::filesystem::path& saved) {
  if (engine.empty()) {
    state.SkipWithError("no --engine given");
    return;
  }
  for (auto _ : state) {
    ChildProcess::Options options;
    options.timeLimit = std::chrono::minutes(20);
    options.outputLimit = 1 << 20;
    for (const char* name : {"GLIBC_TUNABLES", "LD_LIBRARY_PATH"}) {
      if (const char* value = std::getenv(name)) {
        options.environment.push_back(std::string(name) + "=" + value);
      }
    }
    auto start = std::chrono::steady_clock::now();
    auto result =
        ChildProcess::run(engine, {"scan", tree.native(), "--save", saved.native()}, options);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!result || result->exitStatus != 0) state.SkipWithError("the engine's scan failed");
  }
  std::error_code ignored;
  std::filesystem::remove(saved, ignored);
}

}  // namespace brisek::bench
