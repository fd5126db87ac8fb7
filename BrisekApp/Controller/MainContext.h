#pragma once

#include <chrono>
#include <functional>

typedef struct _GMainContext GMainContext;

namespace brisek {

/// The main thread of the application: the thread that runs the GLib default main context and on
/// which the controller and everything it owns live.
///
/// `post` is the one way for other threads to reach the main thread: the function runs later on
/// the main context, in the order of posting, never inside the call to `post`. The hand-over is
/// guarded by a lock of our own, so a value that a worker writes before posting is visible to the
/// posted function.
///
/// `adoptCurrentThread` names the main thread; the program's `main` and each test call it before
/// the first task. The queue and its state live for the whole process.
class MainContext {
 public:
  MainContext() = delete;

  /// Makes the calling thread the main thread. Call once, before anything is posted.
  static void adoptCurrentThread();
  /// True on the main thread.
  static bool isMainThread();
  /// Aborts with a message when called off the main thread: a broken threading contract is a
  /// programming error, not a condition to recover from.
  static void assertMainThread(const char* where);

  /// Runs `work` later on the main context. Any thread may call it.
  static void post(std::function<void()> work);

  /// The GLib context that the main thread runs (the default context).
  static GMainContext* context();

  /// Main thread only, for tests and tools: dispatches main-context events until `done` holds or
  /// `timeout` passes; answers whether `done` held.
  static bool runUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Main thread only: dispatches what is ready now without waiting.
  static void drain();
};

}  // namespace brisek
