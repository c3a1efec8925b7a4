/*
 * Turns the cloud's Date header into a time point and the gap to the host's clock into an
 * occasional line of text. parseHttpDate keeps no state. The watch holds two skews under one
 * mutex: the last measured, and the last told, whose presence means that the clocks count as out
 * of step. A skew beyond the tolerance is compared with the told one, so the order of answers
 * decides which lines appear.
 */
#include "core/clock_skew.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/duration_text.h"

namespace nas {

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  // IMF-fixdate, the one form servers send today: 29 bytes exactly.
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first: substr throws when its start lies past the end, and the fixed
  // offsets below rely on 29 bytes.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT")
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  std::optional<int> day = number(5, 2), year = number(12, 4), hour = number(17, 2),
                     minute = number(20, 2), second = number(23, 2);
  if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return std::nullopt;
  unsigned month = 0;
  while (month < kMonths.size() && kMonths[month] != text.substr(8, 3)) ++month;
  // Second 60 is let in for leap seconds; the sum below carries 23:59:60 into the next day's
  // 00:00:00.
  if (month == kMonths.size() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // No cloud's clock is that far off; beyond them a time point overflows
  // (nanoseconds since 1970 reach only 1677 to 2262).
  if (*year < kEarliestHttpDateYear || *year > kLatestHttpDateYear) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month + 1),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month lacks, such as 31 February or day 0.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

std::optional<std::string> ClockSkewWatch::observe(std::chrono::system_clock::time_point cloudDate,
                                                   std::chrono::system_clock::time_point hostNow) {
  // The Date header has the cloud's clock cut to the second: cut this
  // host's the same way.
  auto skew = std::chrono::floor<std::chrono::seconds>(hostNow) -
              std::chrono::floor<std::chrono::seconds>(cloudDate);
  std::lock_guard lock(mutex_);
  // Stored before the early returns, so lastSkew also reflects answers that give no line.
  last_ = skew;
  if (std::chrono::abs(skew) <= kClockSkewTolerance) {
    if (!told_) return std::nullopt;
    told_.reset();
    return "clock: this host's clock agrees with the cloud service's again (within " +
           durationText(kClockSkewTolerance) + ")";
  }
  // Compared with the skew last told, not the last measured, so slow drift adds up: after 200 s
  // was told, 250 s is silent and 300 s is told.
  if (told_ && std::chrono::abs(skew - *told_) <= kClockSkewChangeWorthTelling) return std::nullopt;
  told_ = skew;
  return "clock: this host's clock is " + durationText(skew) +
         (skew.count() > 0 ? " ahead of" : " behind") +
         " the cloud service's (its Date header); client expiries are measured with this "
         "host's clock";
}

std::optional<std::chrono::seconds> ClockSkewWatch::lastSkew() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace nas
