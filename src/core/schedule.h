// Six-field calendar expressions and the scheduler that fires jobs on them.
//
// Fields: second, minute, hour, day of month, month, day of week (0-6,
// Sunday 0). "*" and "?" mean every value; "a/N" and "*/N" every N-th value
// from a (or the field's lowest) up to the field's highest; commas join
// lists. Times are local wall-clock time (TZ, else the host's zone, else
// UTC).
//
// A job first fires at the earliest matching instant strictly after start();
// every run gets a thread of its own and runs may overlap, but a firing that
// would start a third concurrent run of the same job is skipped (with a plain
// line on standard error). Missed firings are not made up. An exception
// escaping a run is caught and reported on standard error.
//
// The Scheduler has internal synchronization; addJob() before start().
#pragma once

#include <chrono>
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nas {

class CalendarExpression {
 public:
  // Nothing when the expression is not valid.
  static std::optional<CalendarExpression> parse(std::string_view text);

  // The earliest matching civil second strictly after `after`.
  cctz::civil_second nextAfter(cctz::civil_second after) const;

  // The earliest matching instant strictly after `after` in `zone`.
  std::chrono::system_clock::time_point nextAfter(std::chrono::system_clock::time_point after,
                                                  const cctz::time_zone& zone) const;

  bool matches(const cctz::civil_second& when) const;

 private:
  // bit i set: value i allowed
  std::uint64_t seconds_ = 0, minutes_ = 0;
  std::uint32_t hours_ = 0, daysOfMonth_ = 0, months_ = 0, daysOfWeek_ = 0;
};

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a job; false (and nothing registered, nothing said) when the
  // expression is not valid. `name` appears only in the skip notice.
  bool addJob(const std::string& name, const std::string& expression, std::function<void()> run);

  // Returns at once; from now on the jobs fire on the scheduler's thread.
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nas
