#include "cloud/catch_up_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace nas {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When each sync started; shared with the syncs' own threads, which may
// outlive the test's objects.
struct Starts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> times;

  void record() {
    {
      std::lock_guard lock(mutex);
      times.push_back(Clock::now());
    }
    changed.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return times.size() >= count; });
  }
  std::vector<Clock::time_point> snapshot() {
    std::lock_guard lock(mutex);
    return times;
  }
};

constexpr auto kGap = 1000ms;
constexpr auto kStartMargin = 200ms;

TEST(CatchUpSyncTest, TheFirstRequestStartsASyncAtOnce) {
  auto starts = std::make_shared<Starts>();
  CatchUpSync catchUp([starts] { starts->record(); }, kGap);
  Clock::time_point asked = Clock::now();
  catchUp.request();
  ASSERT_TRUE(starts->waitFor(1, 5s));
  EXPECT_LT(starts->snapshot()[0] - asked, kGap);
}

TEST(CatchUpSyncTest, ARequestWithinTheGapWaitsForItAndLaterOnesShareThatWait) {
  auto starts = std::make_shared<Starts>();
  CatchUpSync catchUp([starts] { starts->record(); }, kGap);
  catchUp.request();
  ASSERT_TRUE(starts->waitFor(1, 5s));

  // Three reconnections in quick succession: one deferred sync covers them.
  catchUp.request();
  catchUp.request();
  catchUp.request();
  ASSERT_TRUE(starts->waitFor(2, 5s));
  std::vector<Clock::time_point> times = starts->snapshot();
  // The gap is kept between the syncs' starts, which come a moment before
  // they record themselves here (a moment that a slow or emulated machine
  // stretches): a margin below the gap, far above a sync started at once.
  EXPECT_GE(times[1] - times[0], kGap - kStartMargin);
  EXPECT_FALSE(starts->waitFor(3, 2 * kGap)) << "the waiting requests started a sync each";
}

TEST(CatchUpSyncTest, ARequestAfterTheGapStartsAtOnceAgain) {
  auto starts = std::make_shared<Starts>();
  CatchUpSync catchUp([starts] { starts->record(); }, kGap);
  catchUp.request();
  ASSERT_TRUE(starts->waitFor(1, 5s));
  // Nothing is waiting, and the gap since the last start has passed.
  EXPECT_FALSE(starts->waitFor(2, kGap + 200ms));
  Clock::time_point asked = Clock::now();
  catchUp.request();
  ASSERT_TRUE(starts->waitFor(2, 5s));
  EXPECT_LT(starts->snapshot()[1] - asked, kGap);
}

}  // namespace
}  // namespace nas
