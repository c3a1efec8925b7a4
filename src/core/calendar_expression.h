// Six-field calendar expressions: which local wall-clock seconds they match,
// and the next one after an instant.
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
// Local times that a DST change skips never match an instant; local times it
// repeats are found at their first occurrence.
//
// CalendarExpression is a value; its const members may be used from any
// thread.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <optional>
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

}  // namespace nas
