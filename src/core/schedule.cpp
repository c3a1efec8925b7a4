/*
 * Runs named jobs at the times their calendar expressions give. One timing thread keeps each job's
 * next instant, sleeps until the nearest for at most a second, and starts each due run on a
 * detached thread. Impl::mutex guards the jobs and the poll counters; the RunTracker, shared with
 * the runs, counts those under way for waitUntilIdle. Jobs may be added before or after start.
 * Destruction ends the timing thread but does not wait for runs.
 */
#include "core/schedule.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/calendar_expression.h"
#include "platform/local_time.h"
#include "platform/log.h"

namespace nas {
namespace {

using std::chrono::system_clock;
using Instant = system_clock::time_point;

// At most this many runs of one job at once: the one running and the next.
constexpr int kMaxRunsUnderWay = 2;
// A firing noticed later than this is a missed one and is not made up.
constexpr auto kLateFiringGrace = std::chrono::seconds(1);
// The longest the timing thread sleeps without reading the clock, so a wall
// clock set back is noticed within about a second.
constexpr auto kLongestWait = std::chrono::seconds(1);

struct Job {
  std::string name;
  CalendarExpression expression;
  std::function<void()> run;
  std::optional<Instant> next;  // guarded by Scheduler::Impl::mutex
  int underWay = 0;             // guarded by RunTracker::mutex
};

// Outlives the scheduler: detached runs report back here when they end.
struct RunTracker {
  std::mutex mutex;
  std::condition_variable changed;
  int underWay = 0;
};

void finishRun(Job& job, RunTracker& tracker) {
  std::lock_guard lock(tracker.mutex);
  --job.underWay;
  --tracker.underWay;
  tracker.changed.notify_all();
}

void runOnce(const std::shared_ptr<Job>& job, const std::shared_ptr<RunTracker>& tracker,
             const Scheduler::NoticeSink& notices) {
  // An exception that left the thread's function would end the process, so it becomes a notice and
  // the run still counts as ended.
  try {
    job->run();
  } catch (const std::exception& e) {
    notices("schedule: " + job->name + " run failed: " + e.what());
  } catch (...) {
    notices("schedule: " + job->name + " run failed: unknown exception");
  }
  finishRun(*job, *tracker);
}

}  // namespace

struct Scheduler::Impl {
  Clock clock;
  cctz::time_zone zone;
  NoticeSink notices;
  std::shared_ptr<RunTracker> tracker = std::make_shared<RunTracker>();

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Job>> jobs;
  bool started = false;
  Instant lastSeen;  // the clock's last reading, to notice it being set back
  bool stopping = false;
  // Each poll takes the next number here and waits until pollsDone has reached it.
  std::uint64_t pollsRequested = 0;
  std::uint64_t pollsDone = 0;
  std::thread timer;
  std::atomic<std::chrono::steady_clock::rep> lastTick{0};

  // Called by loop with the scheduler's mutex held, and takes the tracker's inside it; keep that
  // order. A notice sink called from here must not call addJob or poll, which lock the same mutex.
  void fire(const std::shared_ptr<Job>& job, Instant due) {
    bool full = false;
    {
      std::lock_guard lock(tracker->mutex);
      full = job->underWay >= kMaxRunsUnderWay;
      if (!full) {
        // Counted before the thread exists, so waitUntilIdle cannot find zero between the firing
        // and the run's start.
        ++job->underWay;
        ++tracker->underWay;
      }
    }
    if (full) {
      notices("schedule: " + job->name + " still running twice, skipping the " +
              cctz::format("%H:%M:%S", due, zone) + " run");
      return;
    }
    try {
      // The copies keep the job, the tracker and the sink alive for a run that outlasts the
      // scheduler.
      std::thread([job, tracker = tracker, notices = notices] {
        runOnce(job, tracker, notices);
      }).detach();
    } catch (const std::system_error& e) {
      // No run began, so its count is taken back; otherwise the job would lose one of its two
      // places for good.
      finishRun(*job, *tracker);
      notices("schedule: cannot start a " + job->name + " run: " + e.what());
    }
  }

  void loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      lastTick.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
      const std::uint64_t pollSeen = pollsRequested;
      const Instant now = clock();
      // Without this, a clock set back from 12:00 to 10:00 would silence a job due each minute for
      // two hours.
      if (now < lastSeen) {
        // Set back: the planned firings may lie far ahead now.
        for (auto& job : jobs) job->next = job->expression.nextAfter(now, zone);
      }
      lastSeen = now;
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestWait);
      for (auto& job : jobs) {
        if (job->next && *job->next <= now) {
          // A firing seen 0.4 s late still runs and one seen 5 s late is dropped; both are then
          // planned anew from now.
          if (now - *job->next < kLateFiringGrace) fire(job, *job->next);
          job->next = job->expression.nextAfter(now, zone);
        }
        if (job->next) wait = std::min(wait, *job->next - now);
      }
      pollsDone = pollSeen;
      // Pollers and the timing thread wait on the same condition, so all are woken and each tests
      // its own.
      wake.notify_all();
      wake.wait_for(lock, wait, [&] { return stopping || pollsRequested != pollSeen; });
    }
  }
};

Scheduler::Scheduler() : Scheduler(&system_clock::now, localZone()) {}

Scheduler::Scheduler(Clock clock, cctz::time_zone zone, NoticeSink notices)
    : impl_(std::make_unique<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->zone = zone;
  impl_->notices = notices ? std::move(notices) : NoticeSink(&plainErrorLine);
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // The loop uses Impl through a plain pointer, so it must have ended before impl_ is destroyed.
  if (impl_->timer.joinable()) impl_->timer.join();
}

bool Scheduler::addJob(const std::string& name, const std::string& expression,
                       std::function<void()> run) {
  std::optional<CalendarExpression> parsed = CalendarExpression::parse(expression);
  if (!parsed) return false;
  auto job = std::make_shared<Job>();
  job->name = name;
  job->expression = *parsed;
  job->run = std::move(run);
  std::lock_guard lock(impl_->mutex);
  // Before start the job stays unplanned, and start plans it with the others.
  if (impl_->started) job->next = job->expression.nextAfter(impl_->clock(), impl_->zone);
  impl_->jobs.push_back(std::move(job));
  impl_->wake.notify_all();
  return true;
}

void Scheduler::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  // Taken here, not on the new thread, so "strictly after start()" means
  // after this call.
  const Instant startedAt = impl_->clock();
  impl_->lastSeen = startedAt;
  for (auto& job : impl_->jobs) job->next = job->expression.nextAfter(startedAt, impl_->zone);
  // Gives lastTick a current value even before the new thread makes its first pass.
  impl_->lastTick.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
  impl_->timer = std::thread([impl = impl_.get()] { impl->loop(); });
}

bool Scheduler::poll(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->started) return false;
  const std::uint64_t wanted = ++impl_->pollsRequested;
  impl_->wake.notify_all();
  // True once a pass that began after this request is complete; the runs it started may still be
  // going.
  return impl_->wake.wait_for(lock, timeout, [&] { return impl_->pollsDone >= wanted; });
}

std::chrono::steady_clock::time_point Scheduler::lastTick() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(impl_->lastTick.load(std::memory_order_relaxed)));
}

bool Scheduler::waitUntilIdle(std::chrono::milliseconds timeout) {
  RunTracker& tracker = *impl_->tracker;
  std::unique_lock lock(tracker.mutex);
  // Looks only at runs already counted, not at firings still to come.
  return tracker.changed.wait_for(lock, timeout, [&] { return tracker.underWay == 0; });
}

}  // namespace nas
