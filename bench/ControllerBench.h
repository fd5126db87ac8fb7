#pragma once

// What the controller benchmarks share: a scratch folder for the run, the standard runtime
// adopted by the benchmark's thread, a request sent through the page bridge, and milliseconds.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"

namespace brisek::bench {

/// A new folder under the temporary folder named from `prefix`; the caller removes it.
inline std::filesystem::path makeScratchFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return std::filesystem::path(pattern);
}

inline double milliseconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

/// The processor time the calling thread has used so far, in milliseconds. Taken on the main
/// thread around a command, it is the main thread's share of the command's work; waiting for
/// workers costs it nothing.
inline double threadCpuMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

/// The standard runtime, whose main thread is the thread that first asks for it.
inline Runtime& benchRuntime() {
  static Runtime& standard = []() -> Runtime& {
    Runtime& made = Runtime::standard();
    made.adoptCurrentThread();
    return made;
  }();
  return standard;
}

/// Sends one request through the page bridge and runs the main context until its reply, for at
/// most `limit`.
inline PageReply requestReply(Controller& controller, const std::string& body,
                              std::chrono::milliseconds limit) {
  PageBridge bridge(controller.executor());
  std::optional<PageReply> reply;
  bridge.receiveText(body, true, [&](PageReply answer) { reply = std::move(answer); });
  benchRuntime().runUntil([&] { return reply.has_value(); }, limit);
  return reply.value_or(PageReply{std::nullopt, "no reply"});
}

}  // namespace brisek::bench
