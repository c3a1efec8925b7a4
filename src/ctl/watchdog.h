// The service manager's watchdog: WATCHDOG=1 at half the interval it asks
// for, sent only while the agent makes progress. Progress means the
// scheduler's thread has read its clock lately and no transaction has held
// the device table for longer than the interval. The peers are not asked:
// an outage of the cloud, the router or the broker is no reason for a
// restart, which would not mend it and would empty the table.
//
// Created once at start-up and kept until the process ends; its thread only
// reads what the table and the scheduler publish for any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "core/schedule.h"
#include "devices/device_table.h"

namespace nas {

// Whether the agent made progress by `now` (see above); `lastTick` nothing
// while the scheduler has not started (the start-up sync and check run).
bool makingProgress(std::chrono::steady_clock::time_point now,
                    std::optional<std::chrono::steady_clock::time_point> lastTick,
                    std::optional<DeviceTable::Holder> holder,
                    std::chrono::microseconds bound);

class Watchdog {
 public:
  Watchdog(DeviceTable& table, std::chrono::microseconds interval)
      : table_(table), interval_(interval) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on the scheduler's thread must tick too.
  void watchScheduler(const Scheduler& scheduler) { scheduler_.store(&scheduler); }

  // Returns at once; pings from now on.
  void start();

 private:
  DeviceTable& table_;
  const std::chrono::microseconds interval_;
  std::atomic<const Scheduler*> scheduler_{nullptr};
};

}  // namespace nas
