/*
 * Drives the Scheduler with a clock set by hand: a test registers jobs, calls start(), then moves
 * the clock and calls poll(), so a firing happens at a chosen instant without real waiting. Each
 * run has its own thread, so poll() returning says only that runs were started; the tests then
 * wait on RunLog's counts or on waitUntilIdle() before judging. Clock, counts and notices are
 * shared with the scheduler's threads, so each has a mutex. The last two tests build their own
 * Scheduler, to read standard error and to use the real clock.
 */
#include "core/schedule.h"

#include <cctz/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/local_time.h"
#include "tests/support/civil_times.h"

namespace nas {
namespace {

using std::chrono::system_clock;
using Instant = system_clock::time_point;
using namespace std::chrono_literals;

using testing::at;
using testing::cs;
using testing::zoneNamed;

// A wall clock the test sets by hand.
class FakeClock {
 public:
  explicit FakeClock(Instant now) : now_(now) {}
  Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(Instant now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

 private:
  // The test thread sets the time while the scheduler's timing thread reads it.
  mutable std::mutex mutex_;
  Instant now_;
};

// Counts runs per job and can hold runs until released.
class RunLog {
 public:
  std::function<void()> job(const std::string& name, bool holdUntilReleased = false) {
    // The job keeps a pointer to this log, so the log must outlive each run.
    return [this, name, holdUntilReleased] {
      std::unique_lock lock(mutex_);
      ++started_[name];
      // Announced before a run is held, so waitForStarts() can see runs that have not ended. The
      // wait below gives up the mutex, so other runs can still be counted meanwhile.
      changed_.notify_all();
      if (holdUntilReleased) changed_.wait(lock, [&] { return released_; });
    };
  }
  bool waitForStarts(const std::string& name, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return started_[name] >= count; });
  }
  int started(const std::string& name) {
    std::lock_guard lock(mutex_);
    return started_[name];
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Stays true for good: a holding job started after release() returns at once.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> started_;
  bool released_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // The clock is set through local(), which reads zone_, so zone_ has to be declared before
  // clock_.
  SchedulerTest() : zone_(zoneNamed("Asia/Shanghai")), clock_(local(cs(2024, 5, 6, 12, 0, 30))) {}
  ~SchedulerTest() override {
    // Held runs must be let go first, or the wait for idle would time out. Runs use runs_ and may
    // report notices, and the Scheduler's destructor does not wait for them, so they have to end
    // before the members go.
    runs_.release();
    EXPECT_TRUE(scheduler_.waitUntilIdle(10s));
  }

  Instant local(const cctz::civil_second& when) const { return at(when, zone_); }
  void setClock(const cctz::civil_second& when) { clock_.set(local(when)); }
  // Sets the clock and lets the scheduler act on it.
  void advanceTo(const cctz::civil_second& when) {
    setClock(when);
    ASSERT_TRUE(scheduler_.poll());
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(noticesMutex_);
    return notices_;
  }

  cctz::time_zone zone_;
  FakeClock clock_;
  RunLog runs_;
  std::mutex noticesMutex_;
  std::vector<std::string> notices_;
  // Declared last, so it is destroyed first: the timing thread stops while the clock and the
  // notice list it calls into still exist.
  Scheduler scheduler_{[this] { return clock_.now(); }, zone_,
                       [this](std::string_view line) {
                         std::lock_guard lock(noticesMutex_);
                         notices_.emplace_back(line);
                       }};
};

TEST_F(SchedulerTest, FirstFiringStrictlyAfterStart) {
  // The clock stands exactly on a match when the job starts, so 10:30:00 itself must not fire and
  // the first run is due at 11:00:00. It uses setClock() because poll() returns false before
  // start().
  setClock(cs(2024, 5, 6, 10, 30, 0));
  ASSERT_TRUE(scheduler_.addJob("sync", "0 */30 * * * ?", runs_.job("sync")));
  scheduler_.start();
  ASSERT_TRUE(scheduler_.poll());
  advanceTo(cs(2024, 5, 6, 10, 59, 59));
  EXPECT_EQ(runs_.started("sync"), 0);
  advanceTo(cs(2024, 5, 6, 11, 0, 0));
  EXPECT_TRUE(runs_.waitForStarts("sync", 1));
  advanceTo(cs(2024, 5, 6, 11, 0, 0));  // the same instant fires once
  EXPECT_TRUE(scheduler_.waitUntilIdle(10s));
  EXPECT_EQ(runs_.started("sync"), 1);
  EXPECT_THAT(notices(), ::testing::IsEmpty());
}

TEST_F(SchedulerTest, InvalidExpressionRegistersNothing) {
  // Here the space parts the slash from its step; the next expression asks for a step of zero.
  EXPECT_FALSE(scheduler_.addJob("check", "0 */ 5 * * * ?", runs_.job("check")));
  EXPECT_FALSE(scheduler_.addJob("check", "0 */0 * * * ?", runs_.job("check")));
  ASSERT_TRUE(scheduler_.addJob("sync", "0 */30 * * * ?", runs_.job("sync")));
  scheduler_.start();
  for (int minute : {1, 2, 30}) advanceTo(cs(2024, 5, 6, 12, minute, 0));
  EXPECT_TRUE(runs_.waitForStarts("sync", 1));
  EXPECT_TRUE(scheduler_.waitUntilIdle(10s));
  EXPECT_EQ(runs_.started("check"), 0);
  EXPECT_THAT(notices(), ::testing::IsEmpty());
}

// Going from 12:00:30 to 12:29:30 drops the 12:01:00 firing of "check" as too late and plans its
// next one for 12:30:00, where "sync" is due too. That is why each count ends at exactly one.
TEST_F(SchedulerTest, JobsDueAtTheSameInstantAllStart) {
  ASSERT_TRUE(scheduler_.addJob("sync", "0 */30 * * * ?", runs_.job("sync")));
  ASSERT_TRUE(scheduler_.addJob("check", "0 */1 * * * ?", runs_.job("check")));
  scheduler_.start();
  advanceTo(cs(2024, 5, 6, 12, 29, 30));
  advanceTo(cs(2024, 5, 6, 12, 30, 0));
  EXPECT_TRUE(runs_.waitForStarts("sync", 1));
  EXPECT_TRUE(runs_.waitForStarts("check", 1));
  EXPECT_TRUE(scheduler_.waitUntilIdle(10s));
  EXPECT_EQ(runs_.started("sync"), 1);
  EXPECT_EQ(runs_.started("check"), 1);
}

// The first firing is planned for 12:01:00 and noticed four and a half minutes late, so it is
// dropped. The next match after 12:05:30 is 12:06:00.
TEST_F(SchedulerTest, MissedFiringsAreNotMadeUp) {
  ASSERT_TRUE(scheduler_.addJob("check", "0 * * * * ?", runs_.job("check")));
  scheduler_.start();
  // Five minutes pass unseen (a suspended host, a clock set forward).
  advanceTo(cs(2024, 5, 6, 12, 5, 30));
  // Waiting for idle gives a run started by mistake time to be counted before the check for zero.
  EXPECT_TRUE(scheduler_.waitUntilIdle(10s));
  EXPECT_EQ(runs_.started("check"), 0);
  advanceTo(cs(2024, 5, 6, 12, 6, 0));
  EXPECT_TRUE(runs_.waitForStarts("check", 1));
  // Noticed half a second late: still run, once.
  clock_.set(local(cs(2024, 5, 6, 12, 7, 0)) + 500ms);
  ASSERT_TRUE(scheduler_.poll());
  EXPECT_TRUE(runs_.waitForStarts("check", 2));
  EXPECT_TRUE(scheduler_.waitUntilIdle(10s));
  EXPECT_EQ(runs_.started("check"), 2);
}

// The firing planned at start is 12:01:00. Unless the plan is made anew from 11:00:30, the job
// would stay silent for an hour instead of running at 11:01:00.
TEST_F(SchedulerTest, ClockSetBackReplansAtOnce) {
  ASSERT_TRUE(scheduler_.addJob("check", "0 * * * * ?", runs_.job("check")));
  scheduler_.start();
  advanceTo(cs(2024, 5, 6, 11, 0, 30));  // an hour back
  EXPECT_EQ(runs_.started("check"), 0);
  advanceTo(cs(2024, 5, 6, 11, 1, 0));
  EXPECT_TRUE(runs_.waitForStarts("check", 1));
}

TEST_F(SchedulerTest, ThirdConcurrentRunIsSkippedWithNotice) {
  ASSERT_TRUE(scheduler_.addJob("check", "0 * * * * ?", runs_.job("check", true)));
  scheduler_.start();
  advanceTo(cs(2024, 5, 6, 12, 1, 0));
  advanceTo(cs(2024, 5, 6, 12, 2, 0));
  // Both runs are now inside the job and held there, so the 12:03:00 firing would be the third at
  // once.
  ASSERT_TRUE(runs_.waitForStarts("check", 2));
  advanceTo(cs(2024, 5, 6, 12, 3, 0));
  EXPECT_EQ(runs_.started("check"), 2);
  EXPECT_THAT(notices(), ::testing::ElementsAre(
                             "schedule: check still running twice, skipping the 12:03:00 run"));
  runs_.release();
  ASSERT_TRUE(scheduler_.waitUntilIdle(10s));
  // With both earlier runs ended, 12:04:00 may start again. It brings the count to three, not
  // four, since the skipped run is not made up.
  advanceTo(cs(2024, 5, 6, 12, 4, 0));
  EXPECT_TRUE(runs_.waitForStarts("check", 3));
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(SchedulerTest, ExceptionInRunIsReportedAndJobGoesOn) {
  // A plain int is enough: the runs come one at a time, and it is read here only after
  // waitUntilIdle().
  int runs = 0;
  ASSERT_TRUE(scheduler_.addJob("sync", "0 */30 * * * ?", [&runs] {
    if (++runs == 1) throw std::runtime_error("router unreachable");
  }));
  scheduler_.start();
  advanceTo(cs(2024, 5, 6, 12, 30, 0));
  ASSERT_TRUE(scheduler_.waitUntilIdle(10s));
  EXPECT_THAT(notices(), ::testing::ElementsAre("schedule: sync run failed: router unreachable"));
  advanceTo(cs(2024, 5, 6, 13, 0, 0));
  ASSERT_TRUE(scheduler_.waitUntilIdle(10s));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(notices().size(), 1u);
}

TEST(SchedulerStandardErrorTest, NoticesAreDatelessLines) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  FakeClock clock(at(cs(2024, 5, 6, 12, 0, 30), utc));
  Scheduler scheduler([&clock] { return clock.now(); }, utc);
  // An int is no std::exception and carries no message, hence the "unknown exception" text
  // expected below.
  ASSERT_TRUE(scheduler.addJob("check", "0 * * * * ?", [] { throw 42; }));
  scheduler.start();
  ::testing::internal::CaptureStderr();
  clock.set(at(cs(2024, 5, 6, 12, 1, 0), utc));
  // The results are kept and asserted only after the capture has ended, since a failing ASSERT
  // would return with standard error still captured.
  bool polled = scheduler.poll();
  bool idle = scheduler.waitUntilIdle(10s);
  std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(polled);
  ASSERT_TRUE(idle);
  EXPECT_EQ(written, "schedule: check run failed: unknown exception\n");
}

TEST(SchedulerRealClockTest, EverySecondJobRuns) {
  struct Runs {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  // Shared with the job, so a run still under way when the test returns keeps the counter alive.
  auto runs = std::make_shared<Runs>();
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.addJob("tick", "* * * * * ?", [runs] {
    std::lock_guard lock(runs->mutex);
    ++runs->count;
    runs->changed.notify_all();
  }));
  scheduler.start();
  std::unique_lock lock(runs->mutex);
  EXPECT_TRUE(runs->changed.wait_for(lock, 10s, [&] { return runs->count >= 2; }));
  // A run needs this mutex to finish, so holding it through the wait for idle could block that run
  // until the timeout.
  lock.unlock();
  EXPECT_TRUE(scheduler.waitUntilIdle(10s));
}

}  // namespace
}  // namespace nas
