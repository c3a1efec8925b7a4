#include "ctl/watchdog.h"

#include <thread>

#include "platform/service_notify.h"

namespace nas {

bool makingProgress(std::chrono::steady_clock::time_point now,
                    std::optional<std::chrono::steady_clock::time_point> lastTick,
                    std::optional<DeviceTable::Holder> holder,
                    std::chrono::microseconds bound) {
  if (lastTick && now - *lastTick > bound) return false;
  if (holder && now - holder->since > bound) return false;
  return true;
}

void Watchdog::start() {
  std::thread([this] {
    while (true) {
      const Scheduler* scheduler = scheduler_.load();
      std::optional<std::chrono::steady_clock::time_point> lastTick;
      if (scheduler != nullptr) lastTick = scheduler->lastTick();
      if (makingProgress(std::chrono::steady_clock::now(), lastTick, table_.holder(), interval_))
        notifyWatchdog();
      std::this_thread::sleep_for(interval_ / 2);
    }
  }).detach();
}

}  // namespace nas
