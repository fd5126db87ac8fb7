/*
 * Answers queries about the machine and turns two GLib event sources, a timeout and the low-memory
 * monitor, into subscriptions. Each subscription object registers with GLib in its constructor and
 * undoes that in its destructor, so the lifetime of the returned pointer decides how long
 * callbacks arrive. Both take the thread's default main context at construction, so the
 * subscribing thread determines which loop runs the callbacks. A callback may drop its own
 * subscription, which is why both classes call copies of the stored function.
 */
#include "BrisekApp/Services/SystemMachine.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "BrisekApp/Services/MainContextCall.h"

namespace brisek {

namespace {

class PressureSubscription : public Subscription {
 public:
  explicit PressureSubscription(std::function<void(MemoryPressure)> handler)
      : handler_(std::move(handler)),
        context_(g_main_context_ref_thread_default()),
        alive_(std::make_shared<bool>(true)),
        monitor_(g_memory_monitor_dup_default()) {
    if (monitor_ != nullptr) {
      signal_ = g_signal_connect(monitor_, "low-memory-warning", G_CALLBACK(&warned), this);
    }
  }
  // Clearing the flag makes jobs already queued by warned() end without calling the handler;
  // disconnecting the signal alone cannot recall them.
  ~PressureSubscription() override {
    *alive_ = false;
    if (monitor_ != nullptr) {
      g_signal_handler_disconnect(monitor_, signal_);
      g_object_unref(monitor_);
    }
    g_main_context_unref(context_);
  }

 private:
  static void warned(GMemoryMonitor*, GMemoryMonitorWarningLevel level, gpointer data) {
    auto* self = static_cast<PressureSubscription*>(data);
    MemoryPressure pressure = level >= G_MEMORY_MONITOR_WARNING_LEVEL_CRITICAL
                                  ? MemoryPressure::critical
                                  : MemoryPressure::warning;
    // Handed to the subscriber's main context as a job of its own, whichever context emitted.
    invokeLater(self->context_, [alive = self->alive_, handler = self->handler_, pressure] {
      if (*alive) handler(pressure);
    });
  }

  std::function<void(MemoryPressure)> handler_;
  GMainContext* context_;
  AliveFlag alive_;
  GMemoryMonitor* monitor_;
  gulong signal_ = 0;
};

class TimerSubscription : public Subscription {
 public:
  // An interval of zero or less becomes 1 ms, so the source is not ready again on every pass of
  // the loop.
  TimerSubscription(std::chrono::milliseconds interval, std::function<void()> tick)
      : tick_(std::move(tick)),
        source_(
            g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(interval.count(), 1)))) {
    g_source_set_callback(source_, G_SOURCE_FUNC(&fire), this, nullptr);
    g_source_attach(source_, g_main_context_get_thread_default());
  }
  ~TimerSubscription() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  static gboolean fire(gpointer data) {
    // The tick may end this subscription: the source is destroyed then, and its answer unused.
    auto tick = static_cast<TimerSubscription*>(data)->tick_;
    // Runs the local copy, because ending the subscription inside the tick destroys tick_ while
    // the function is still running.
    tick();
    return G_SOURCE_CONTINUE;
  }

  std::function<void()> tick_;
  GSource* source_;
};

}  // namespace

std::uint64_t SystemMachine::physicalMemory() const {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  // Both factors are widened before multiplying: 4194304 pages of 4096 bytes give 17179869184. A
  // result of 0 means the size is unknown.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

Date SystemMachine::now() const { return Date::now(); }

std::unique_ptr<Subscription> SystemMachine::repeat(std::chrono::milliseconds interval,
                                                    std::function<void()> tick) {
  return std::make_unique<TimerSubscription>(interval, std::move(tick));
}

std::unique_ptr<Subscription> SystemMachine::observeMemoryPressure(
    std::function<void(MemoryPressure)> handler) {
  return std::make_unique<PressureSubscription>(std::move(handler));
}

}  // namespace brisek
