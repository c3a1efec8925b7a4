// The scheduler that fires jobs on calendar expressions (see
// calendar_expression.h for what an expression matches).
//
// Times are local wall-clock time (TZ, else the host's zone, else UTC).
// Local times that a DST change skips never fire; local times it repeats
// fire once, at their first occurrence.
//
// A job first fires at the earliest matching instant strictly after start();
// every run gets a thread of its own and runs may overlap, but a firing that
// would start a third concurrent run of the same job is skipped (with a plain
// line on standard error). Missed firings are not made up: a firing noticed
// more than a second late is dropped, and the next one is the next match
// after now. An exception escaping a run is caught and reported on standard
// error.
//
// The Scheduler has internal synchronization; addJob() before start().
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nas {

class Scheduler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Receives the scheduler's notices (skipped firings, failed runs), one line
  // each, without line break.
  using NoticeSink = std::function<void(std::string_view)>;

  // Wall clock, localZone(), notices to standard error via plainErrorLine.
  Scheduler();
  // For tests: another clock, zone and notice sink (an empty sink means
  // standard error). The thread waits at most a second at a time, so a clock
  // that jumps is noticed within about a second, or at once with poll().
  Scheduler(Clock clock, cctz::time_zone zone, NoticeSink notices = {});
  // Stops the timing thread; runs under way go on on their own threads.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a job; false (and nothing registered, nothing said) when the
  // expression is not valid. `name` appears only in notices.
  [[nodiscard]] bool addJob(const std::string& name, const std::string& expression,
                            std::function<void()> run);

  // Returns at once; from now on the jobs fire on the scheduler's thread.
  void start();

  // For tests: makes the timing thread read the clock now and returns once it
  // has fired (or skipped) what it found due; false if that took longer than
  // `timeout` or start() was not called.
  bool poll(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // When the timing thread last read the clock (steady clock); it does so at
  // least once a second while it runs. Any thread, any time.
  std::chrono::steady_clock::time_point lastTick() const;

  // For tests: waits until no run of any job is under way; false on timeout.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nas
