#include "ctl/progress_watch.h"

namespace nas {

bool makingProgress(std::chrono::steady_clock::time_point now,
                    std::optional<std::chrono::steady_clock::time_point> lastTick,
                    std::optional<DeviceTable::Holder> holder, std::chrono::microseconds bound) {
  if (lastTick && now - *lastTick > bound) return false;
  if (holder && now - holder->since > bound) return false;
  return true;
}

bool ProgressWatch::progressing() const {
  const Scheduler* scheduler = scheduler_.load();
  std::optional<std::chrono::steady_clock::time_point> lastTick;
  if (scheduler != nullptr) lastTick = scheduler->lastTick();
  return makingProgress(std::chrono::steady_clock::now(), lastTick, table_.holder(), bound_);
}

}  // namespace nas
