// Six-field calendar expressions and the scheduler that fires jobs on them.
//
// Fields, separated by runs of white space: second (0-59), minute (0-59),
// hour (0-23), day of month (1-31), month (1-12), day of week (0-6, Sunday
// 0). A field is a comma-separated list of items: "*" or "?" (every value),
// a value "a", "*/N" (every N-th value from the field's lowest) or "a/N"
// (from a, every N-th, up to the field's highest). Numbers are decimal with an
// optional "+" and leading zeros; N is at least 1 and may exceed the range.
// When both day fields are restricted (neither has a bare "*" or "?" item) a
// day matches if either matches; otherwise both must.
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
// CalendarExpression is a value; its const members may be used from any
// thread. The Scheduler has internal synchronization; addJob() before start().
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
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

  // How far ahead a search looks before deciding an expression never fires
  // (day 31 of February); long enough for 29 February across a skipped leap
  // year (2096 -> 2104).
  static constexpr int kSearchYears = 10;

  // The earliest matching civil second strictly after `after`; nothing when
  // none falls within kSearchYears.
  std::optional<cctz::civil_second> nextAfter(cctz::civil_second after) const;

  // The earliest matching instant strictly after `after` in `zone`, always a
  // whole second; nothing when none falls within kSearchYears.
  std::optional<std::chrono::system_clock::time_point> nextAfter(
      std::chrono::system_clock::time_point after, const cctz::time_zone& zone) const;

  bool matches(const cctz::civil_second& when) const;

 private:
  bool dayMatches(const cctz::civil_day& day) const;
  std::optional<cctz::civil_second> nextCivilUpTo(cctz::civil_second after,
                                                  std::int_fast64_t lastYear) const;

  // bit i set: value i allowed
  std::uint64_t seconds_ = 0, minutes_ = 0;
  std::uint32_t hours_ = 0, daysOfMonth_ = 0, months_ = 0, daysOfWeek_ = 0;
  // a bare "*" or "?" among the items: the field does not restrict the day
  bool daysOfMonthOpen_ = false, daysOfWeekOpen_ = false;
};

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

  // For tests: waits until no run of any job is under way; false on timeout.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nas
