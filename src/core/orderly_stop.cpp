/*
 * A flag and a count under one mutex decide whether a kick may start and tell the stop when the
 * last one has ended.
 */
#include "core/orderly_stop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nas {
namespace {

std::atomic<bool> stopping{false};
std::mutex kicksMutex;
std::condition_variable kicksEnded;
int kicksUnderWay = 0;

}  // namespace

void beginStop() {
  // Under the mutex, so a kick is either counted before the flag is set or sees it and is refused.
  std::lock_guard lock(kicksMutex);
  stopping.store(true);
}

bool stopBegun() { return stopping.load(); }

KickUnderWay::KickUnderWay() {
  std::lock_guard lock(kicksMutex);
  allowed_ = !stopping.load();
  if (allowed_) ++kicksUnderWay;
}

KickUnderWay::~KickUnderWay() {
  if (!allowed_) return;
  std::lock_guard lock(kicksMutex);
  if (--kicksUnderWay == 0) kicksEnded.notify_all();
}

bool waitForKicksToEnd(std::chrono::milliseconds bound) {
  std::unique_lock lock(kicksMutex);
  return kicksEnded.wait_for(lock, bound, [] { return kicksUnderWay == 0; });
}

}  // namespace nas
