// The orderly stop's shared state: whether a stop has begun, and the kicks
// still under way, which the stop lets finish for a bounded time.
//
// Process-wide, like the log: the kick path and the stop meet here without
// knowing each other. Thread-safe.
#pragma once

#include <chrono>

namespace nas {

// From now on no new kick starts and no event is taken.
void beginStop();
bool stopBegun();

// Held for the whole of one kick (search and kick calls): the stop waits for
// it. A kick begun after the stop is not allowed, and not waited for.
class KickUnderWay {
 public:
  KickUnderWay();
  ~KickUnderWay();
  KickUnderWay(const KickUnderWay&) = delete;
  KickUnderWay& operator=(const KickUnderWay&) = delete;

  bool allowed() const { return allowed_; }

 private:
  bool allowed_;
};

// Waits until no kick is under way, at most `bound`. True when none is.
bool waitForKicksToEnd(std::chrono::milliseconds bound);

}  // namespace nas
