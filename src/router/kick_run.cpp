/*
 * Kicks a list of MACs with a few threads that take entries from a shared index, all passing their
 * router calls through one gate per run. The gate counts transport failures in a row; once it
 * closes, the threads take no more entries, and those left are recorded as pending. The timer
 * feeds the same path: it asks for the router's list, has the pending set judge it and runs what
 * comes back.
 */
#include "router/kick_run.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <string>
#include <system_error>

#include "platform/log.h"
#include "router/kick_mac.h"

namespace nas {
namespace {

// The dead-router rule over the calls of one run. After a transport failure,
// only as many calls stay under way as could still fail before the run
// stops; an answer resumes the others.
class RunGate final : public KickCallGate {
 public:
  // Each true must be followed by one answered(), or underWay_ stays too high and later calls may
  // wait for good. After one failure a second call may join one under way (1 + 1 < 3) but not a
  // third; after two failures calls go one at a time.
  bool beginCall() override {
    std::unique_lock lock(mutex_);
    // With nothing under way this cannot block: until the run stops, inARow_ is at most 2, which
    // is below the limit.
    changed_.wait(lock, [&] {
      return stopped_ || inARow_ == 0 || underWay_ + inARow_ < kRouterFailuresThatEndTheKicks;
    });
    if (stopped_) return false;
    ++underWay_;
    return true;
  }

  void answered(const CallAnswer& answer) override {
    {
      std::lock_guard lock(mutex_);
      --underWay_;
      // Any other outcome, even a refusal, ends the row of failures.
      if (answer.status != CallAnswer::Status::kTransportFailed) {
        inARow_ = 0;
      } else {
        ++inARow_;
        if (!stopped_ && inARow_ >= kRouterFailuresThatEndTheKicks) {
          stopped_ = true;
          reason_ = answer.error;
        }
        // Calls under way at the stop still report here. If five fail together the row reaches 5,
        // and the maximum keeps that number even when a late answer sets inARow_ back to 0.
        if (stopped_) mostInARow_ = std::max(mostInARow_, inARow_);
      }
    }
    changed_.notify_all();
  }

  bool stopped() override {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  std::string stopReason() override {
    std::lock_guard lock(mutex_);
    return "the router failed " + std::to_string(kRouterFailuresThatEndTheKicks) +
           " calls in a row (" + reason_ + ")";
  }

  std::size_t mostInARow() {
    std::lock_guard lock(mutex_);
    return mostInARow_;
  }
  std::string reason() {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t underWay_ = 0;
  std::size_t inARow_ = 0;
  std::size_t mostInARow_ = 0;
  bool stopped_ = false;
  std::string reason_;
};

}  // namespace

KickRunSummary runKicks(RouterSession& session, PendingKicks& pending,
                        const std::vector<PendingKicks::Kick>& kicks, KickRunFor what) {
  KickRunSummary summary;
  if (kicks.empty()) return summary;
  RunGate gate;
  std::mutex mutex;  // the next kick to start, and the summary
  std::size_t next = 0;
  std::exception_ptr failure;

  auto work = [&] {
    try {
      while (true) {
        std::size_t index;
        {
          std::lock_guard lock(mutex);
          // The gate's own mutex is taken inside this one; the gate never takes this one, so the
          // two cannot deadlock.
          if (next >= kicks.size() || gate.stopped() || failure) return;
          index = next++;
          ++summary.started;
          const PendingKicks::Kick& kick = kicks[index];
          // Under the lock: the entries come in start order.
          logEntry("[local][200]Kick User: " + (kick.client ? *kick.client : std::string()) +
                   ", Mac: " + kick.mac + "\n");
          if (what == KickRunFor::kEvent) pending.started(kick.mac);
        }
        const PendingKicks::Kick& kick = kicks[index];
        KickResult result;
        try {
          result = kickMac(session, kick.mac, &gate);
        } catch (...) {
          // The kick was already taken from the list, so its end is recorded before the error goes
          // on to stop the run.
          pending.ended(kick.mac, kick.client,
                        {KickResult::Outcome::kFailed, "the kick ended by an unexpected error", 0});
          throw;
        }
        pending.ended(kick.mac, kick.client, result);
        std::lock_guard lock(mutex);
        // Dry runs and MACs that were not searched add to neither count, so kicked and pending
        // need not add up to started.
        if (result.outcome == KickResult::Outcome::kKicked) ++summary.kicked;
        if (result.outcome == KickResult::Outcome::kFailed ||
            result.outcome == KickResult::Outcome::kStopped)
          ++summary.pending;
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      // An exception leaving a thread's function would end the process, so the first one is kept
      // for the caller. Once set, it also stops the other workers at their next take.
      if (!failure) failure = std::current_exception();
    }
  };

  const std::size_t workers = std::min(session.config.router_concurrency, kicks.size());
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread is a worker too: ten kicks at a concurrency of 4
  // start three threads, and a concurrency of 1 starts none.
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer at once
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();

  const std::string notStartedReason =
      gate.stopped() ? "not started: " + gate.stopReason()
                     : std::string("not started: an earlier kick ended by an unexpected error");
  // All workers have ended, so `next` is read without the lock; entries from it on were never
  // taken.
  for (std::size_t i = next; i < kicks.size(); ++i) {
    if (what == KickRunFor::kEvent)
      pending.notStarted(kicks[i].mac, kicks[i].client, notStartedReason);
    else
      pending.notRetried(kicks[i].mac, notStartedReason);
    ++summary.pending;
  }
  if (gate.stopped()) {
    summary.routerGivenUp = true;
    plainErrorLine(std::string("router given up for ") +
                   (what == KickRunFor::kEvent ? "this event's kicks" : "the pending kicks") +
                   ": " + std::to_string(gate.mostInARow()) + " calls in a row failed (" +
                   gate.reason() + "); " + std::to_string(summary.pending) + " MACs left pending");
  }
  // Rethrown last, after the threads are joined and the untaken entries recorded.
  if (failure) std::rethrow_exception(failure);
  return summary;
}

KickRunSummary retryPendingKicks(RouterSession& session, PendingKicks& pending,
                                 const CallAnswer& list, PendingKicks::Clock::time_point askedAt) {
  if (list.status != CallAnswer::Status::kSuccess) return {};
  std::vector<PendingKicks::Kick> again = pending.judge(list.body, askedAt);
  return runKicks(session, pending, again, KickRunFor::kPendingRetry);
}

PendingKickTimer::PendingKickTimer(RouterSession& session, PendingKicks& pending,
                                   std::chrono::milliseconds period)
    : session_(session), pending_(pending), period_(period) {}

PendingKickTimer::~PendingKickTimer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the thread cannot miss the wake-up between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when start() was never called. Otherwise this waits for a tick under way, its
  // router calls included.
  if (thread_.joinable()) thread_.join();
}

void PendingKickTimer::start() {
  // The step is a fifth of the period, at most a minute: 60 s for five minutes, 10 s for 50 s.
  thread_ = std::thread([this] {
    // Looked at several times a period, so that a list is asked for soon
    // after a period without one has passed.
    const auto step =
        std::min<std::chrono::milliseconds>(period_ / 5, std::chrono::milliseconds(60000));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, step, [&] { return stopping_; });
      if (stopping_) return;
      // Released for the tick, so that the destructor can set stopping_ during a slow router call.
      lock.unlock();
      try {
        tick();
      } catch (const std::exception& failure) {
        plainErrorLine(std::string("pending kicks: retry failed: ") + failure.what());
      }
      lock.lock();
    }
  });
}

void PendingKickTimer::tick() {
  // Comes before the check for work, so old entries are given up even when no list is due.
  pending_.giveUpOld();
  if (!pending_.hasWork()) return;
  const auto now = PendingKicks::Clock::now();
  if (now - std::max(pending_.lastJudged(), lastAsked_) < period_) return;
  // Set before the call, so a failed request also waits a full period instead of being repeated at
  // the next step.
  lastAsked_ = now;
  CallAnswer list = callRouter(session_, "show", "ppp_online", authUsersParam(""));
  if (list.status != CallAnswer::Status::kSuccess) {
    // Transport failures and a key that kept expiring have their lines.
    if (list.status == CallAnswer::Status::kRefused)
      plainErrorLine(
          "pending kicks: the router refused its authenticated-user list (" + callFailure(list) +
          "); asked again in " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(period_).count()) + " s");
    return;
  }
  retryPendingKicks(session_, pending_, list, now);
}

}  // namespace nas
