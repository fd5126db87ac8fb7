#pragma once

#include <chrono>
#include <functional>

#include "BrisekApp/Controller/Runtime.h"

typedef struct _GMainContext GMainContext;

namespace brisek {

/// The main thread of the calling thread's runtime (`Runtime::current()`, see Runtime.h): the
/// thread that runs its GLib main context and on which the controller and everything it owns
/// live. A thin default over the runtime, for code that does not hold one: tasks, the page
/// bridge and background work reach their runtime through it.
///
/// `post` from a thread that belongs to no runtime (one the program started itself) goes to the
/// standard runtime; code that serves a runtime of its own posts through that runtime directly.
class MainContext {
 public:
  MainContext() = delete;

  /// Makes the calling thread the main thread of the current runtime. The program's `main` and
  /// each test call it before the first task.
  static void adoptCurrentThread() { Runtime::current().adoptCurrentThread(); }
  /// True on the main thread.
  static bool isMainThread() { return Runtime::current().isMainThread(); }
  /// Aborts with a message when called off the main thread.
  static void assertMainThread(const char* where) { Runtime::current().assertMainThread(where); }

  /// Runs `work` later on the main context. Any thread may call it.
  static void post(std::function<void()> work) { Runtime::current().post(std::move(work)); }

  /// The GLib context that the main thread runs.
  static GMainContext* context() { return Runtime::current().context(); }

  /// Main thread only, for tests and tools: dispatches main-context events until `done` holds or
  /// `timeout` passes; answers whether `done` held.
  static bool runUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return Runtime::current().runUntil(done, timeout);
  }
  /// Main thread only: dispatches what is ready now without waiting.
  static void drain() { Runtime::current().drain(); }
};

}  // namespace brisek
