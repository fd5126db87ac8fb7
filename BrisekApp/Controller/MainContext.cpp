#include "BrisekApp/Controller/MainContext.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace brisek {

namespace {

// One queue for the process, never destroyed: posts that arrive while the process exits find it
// still in place.
struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> pending;
  bool scheduled = false;  // an idle source is attached and will drain the queue
};

Queue& queue() {
  static Queue* instance = new Queue();
  return *instance;
}

std::atomic<std::thread::id> mainThread{};

gboolean drainQueue(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue().mutex);
    batch.swap(queue().pending);
    queue().scheduled = false;
  }
  // What the batch posts goes to a later batch, so one busy poster cannot keep the loop from
  // serving other sources.
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace

void MainContext::adoptCurrentThread() { mainThread.store(std::this_thread::get_id()); }

bool MainContext::isMainThread() { return mainThread.load() == std::this_thread::get_id(); }

void MainContext::assertMainThread(const char* where) {
  if (isMainThread()) return;
  std::fprintf(stderr, "brisek: %s called off the main thread\n", where);
  std::abort();
}

GMainContext* MainContext::context() { return g_main_context_default(); }

void MainContext::post(std::function<void()> work) {
  bool attach = false;
  {
    std::lock_guard lock(queue().mutex);
    queue().pending.push_back(std::move(work));
    attach = !queue().scheduled;
    queue().scheduled = true;
  }
  if (!attach) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drainQueue, nullptr, nullptr);
  g_source_attach(source, context());
  g_source_unref(source);
}

bool MainContext::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  assertMainThread("MainContext::runUntil");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (done()) return true;
  // A blocking iteration wakes for posted work at once; the repeating tick bounds each wait so
  // that the deadline is checked even when nothing arrives.
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                        nullptr);
  g_source_attach(tick, context());
  bool reached = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      reached = false;
      break;
    }
    g_main_context_iteration(context(), TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return reached;
}

void MainContext::drain() {
  assertMainThread("MainContext::drain");
  while (g_main_context_iteration(context(), FALSE)) {
  }
}

}  // namespace brisek
