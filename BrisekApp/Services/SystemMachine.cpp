#include "BrisekApp/Services/SystemMachine.h"

#include <gio/gio.h>
#include <unistd.h>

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

}  // namespace

std::uint64_t SystemMachine::physicalMemory() const {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

Date SystemMachine::now() const { return Date::now(); }

std::unique_ptr<Subscription> SystemMachine::observeMemoryPressure(
    std::function<void(MemoryPressure)> handler) {
  return std::make_unique<PressureSubscription>(std::move(handler));
}

}  // namespace brisek
