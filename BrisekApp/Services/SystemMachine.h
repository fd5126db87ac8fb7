#pragma once

#include "BrisekApp/Services/Services.h"

namespace brisek {

/// The machine as the system reports it: physical memory from sysconf, the wall clock, a GLib
/// timeout source on the subscriber's main context as the repeating timer, and memory pressure
/// from GIO's memory monitor (its low-memory warnings at the "low" and "medium" levels count as
/// a warning, at the "critical" level as critical).
class SystemMachine : public Machine {
 public:
  std::uint64_t physicalMemory() const override;
  Date now() const override;
  std::unique_ptr<Subscription> repeat(std::chrono::milliseconds interval,
                                       std::function<void()> tick) override;
  std::unique_ptr<Subscription> observeMemoryPressure(
      std::function<void(MemoryPressure)> handler) override;
};

}  // namespace brisek
