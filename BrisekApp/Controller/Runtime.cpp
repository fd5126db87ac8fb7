#include "BrisekApp/Controller/Runtime.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace brisek {

namespace {

thread_local Runtime* currentRuntime = nullptr;

}  // namespace

namespace detail {
void setCurrentRuntime(Runtime* runtime) { currentRuntime = runtime; }
}  // namespace detail

// The queue of posted work, drained by an idle source attached when work arrives. The runtime's
// end closes the queue and destroys a scheduled source, so no source fires on a queue that is
// gone.
struct Runtime::Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> pending;
  GSource* scheduled = nullptr;  // the idle source attached to drain the queue, if any
  bool closed = false;
  GMainContext* context = nullptr;

  static gboolean drain(gpointer data) {
    Queue& self = *static_cast<Queue*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mutex);
      batch.swap(self.pending);
      self.scheduled = nullptr;
    }
    // What the batch posts goes to a later batch, so one busy poster cannot keep the loop from
    // serving other sources.
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
  }
};

Runtime::Runtime(StandardTag)
    : context_(g_main_context_default()),
      queue_(std::make_shared<Queue>()),
      workers_(std::make_unique<WorkerPool>(this)) {
  queue_->context = context_;
}

Runtime::Runtime(GMainContext* context)
    : context_(context != nullptr ? context : g_main_context_default()),
      queue_(std::make_shared<Queue>()),
      workers_(std::make_unique<WorkerPool>(this)) {
  queue_->context = context_;
  g_main_context_ref(context_);
  if (context_ != g_main_context_default()) {
    g_main_context_push_thread_default(context_);
    pushedContext_ = true;
  }
  mainThread_.store(std::this_thread::get_id());
  outer_ = currentRuntime;
  currentRuntime = this;
}

Runtime::~Runtime() {
  assertMainThread("Runtime::~Runtime");
  workers_.reset();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->pending);
    if (queue_->scheduled != nullptr) g_source_destroy(queue_->scheduled);
    queue_->scheduled = nullptr;
  }
  dropped.clear();
  if (pushedContext_) g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
  currentRuntime = outer_;
}

Runtime& Runtime::standard() {
  // Never destroyed: posts and jobs that arrive while the process exits find it in place.
  static Runtime* instance = new Runtime(StandardTag{});
  return *instance;
}

Runtime& Runtime::current() {
  return currentRuntime != nullptr ? *currentRuntime : standard();
}

void Runtime::adoptCurrentThread() { mainThread_.store(std::this_thread::get_id()); }

bool Runtime::isMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }

void Runtime::assertMainThread(const char* where) const {
  if (isMainThread()) return;
  std::fprintf(stderr, "brisek: %s called off the main thread\n", where);
  std::abort();
}

void Runtime::post(std::function<void()> work) {
  std::lock_guard lock(queue_->mutex);
  if (queue_->closed) return;
  queue_->pending.push_back(std::move(work));
  if (queue_->scheduled != nullptr) return;
  // Attached under the lock, so that the runtime's end finds and destroys it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source holds the queue itself, made on the main thread with the runtime: a worker hands
  // nothing over through GLib but the source (whose locking ThreadSanitizer cannot see), and the
  // runtime's end destroys a scheduled source before the queue goes.
  g_source_set_callback(source, Queue::drain, queue_.get(), nullptr);
  queue_->scheduled = source;
  g_source_attach(source, context_);
  g_source_unref(source);
}

bool Runtime::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  assertMainThread("Runtime::runUntil");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (done()) return true;
  // A blocking iteration wakes for posted work at once; the repeating tick bounds each wait so
  // that the deadline is checked even when nothing arrives.
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                        nullptr);
  g_source_attach(tick, context_);
  bool reached = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      reached = false;
      break;
    }
    g_main_context_iteration(context_, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return reached;
}

void Runtime::drain() {
  assertMainThread("Runtime::drain");
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

bool Runtime::idle() const {
  // Workers first: a job posts its hand-back before it counts as ended, so once no job runs,
  // every hand-back is in the queue already. Asked the other way round, a job could post and
  // end between the two looks.
  if (!workers_->idle()) return false;
  std::lock_guard lock(queue_->mutex);
  return queue_->pending.empty();
}

// ---- Heartbeat ---------------------------------------------------------------------------------

MainContextHeartbeat::MainContextHeartbeat(Runtime& runtime, std::chrono::milliseconds interval)
    : runtime_(runtime), last_(std::chrono::steady_clock::now()) {
  runtime_.assertMainThread("MainContextHeartbeat");
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, G_SOURCE_FUNC(&MainContextHeartbeat::tick), this,
                        nullptr);
  g_source_attach(source, runtime_.context());
  source_ = source;
}

MainContextHeartbeat::~MainContextHeartbeat() {
  auto* source = static_cast<GSource*>(source_);
  g_source_destroy(source);
  g_source_unref(source);
}

int MainContextHeartbeat::tick(void* data) {
  auto* self = static_cast<MainContextHeartbeat*>(data);
  auto now = std::chrono::steady_clock::now();
  self->longest_ = std::max(self->longest_, std::chrono::nanoseconds(now - self->last_));
  self->last_ = now;
  ++self->ticks_;
  return G_SOURCE_CONTINUE;
}

void MainContextHeartbeat::reset() {
  last_ = std::chrono::steady_clock::now();
  longest_ = std::chrono::nanoseconds(0);
  ticks_ = 0;
}

std::chrono::nanoseconds MainContextHeartbeat::longestGap() const { return longest_; }

}  // namespace brisek
