// Whether the agent makes progress, as the service manager's watchdog and
// the metrics' /healthz ask it.
//
// Progress means the scheduler's thread has read its clock lately and no
// transaction has held the device table for longer than a bound (none makes
// an exchange with a peer while it holds it: kicks and portal requests go
// out after their transactions). The peers are not asked: an outage
// of the cloud, the router or the broker is no reason for a restart, which
// would not mend it and would empty the table.
//
// Created once at start-up and kept until the process ends. ProgressWatch
// may be asked from any thread; it only reads what the table and the
// scheduler publish for any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "core/schedule.h"
#include "devices/device_table.h"

namespace nas {

// The bound without a watchdog interval: a table held this long is stuck.
inline constexpr std::chrono::microseconds kDefaultProgressBound = std::chrono::minutes(5);

// Whether the agent made progress by `now` (see above); `lastTick` nothing
// while the scheduler has not started (the start-up sync and check run).
bool makingProgress(std::chrono::steady_clock::time_point now,
                    std::optional<std::chrono::steady_clock::time_point> lastTick,
                    std::optional<DeviceTable::Holder> holder, std::chrono::microseconds bound);

class ProgressWatch {
 public:
  ProgressWatch(DeviceTable& table, std::chrono::microseconds bound)
      : table_(table), bound_(bound) {}
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // From now on the scheduler's thread must tick too.
  void watchScheduler(const Scheduler& scheduler) { scheduler_.store(&scheduler); }

  bool progressing() const;

 private:
  DeviceTable& table_;
  const std::chrono::microseconds bound_;
  std::atomic<const Scheduler*> scheduler_{nullptr};
};

}  // namespace nas
