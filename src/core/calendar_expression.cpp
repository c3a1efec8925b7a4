#include "core/calendar_expression.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace nas {
namespace {

using std::chrono::system_clock;
using Instant = system_clock::time_point;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Decimal, optional "+", leading zeros allowed; anything else (a sign "-",
// no digits, trailing text, more than fits in 64 bits) is not a number.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct FieldRange {
  int lowest, highest;
};

constexpr FieldRange kSecond{0, 59}, kMinute{0, 59}, kHour{0, 23}, kDayOfMonth{1, 31},
    kMonth{1, 12}, kDayOfWeek{0, 6};

// The set of a field's values as bits; nothing when the field is not valid.
// `open` tells whether an item was a bare "*" or "?".
std::optional<std::uint64_t> parseField(std::string_view field, FieldRange range, bool& open) {
  std::uint64_t bits = 0;
  open = false;
  std::size_t begin = 0;
  while (true) {
    std::size_t comma = field.find(',', begin);
    std::string_view item =
        field.substr(begin, comma == std::string_view::npos ? field.npos : comma - begin);
    std::int64_t from = 0, step = 1, to = 0;
    if (item == "*" || item == "?") {
      open = true;
      from = range.lowest;
      to = range.highest;
    } else if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view start = item.substr(0, slash);
      if (start == "*") {
        from = range.lowest;
      } else {
        auto value = parseNumber(start);
        if (!value || *value < range.lowest || *value > range.highest) return std::nullopt;
        from = *value;
      }
      auto every = parseNumber(item.substr(slash + 1));
      if (!every || *every < 1) return std::nullopt;
      step = *every;
      to = range.highest;
    } else {
      auto value = parseNumber(item);
      if (!value || *value < range.lowest || *value > range.highest) return std::nullopt;
      from = to = *value;
    }
    // `step` may be far beyond the range: compare the room left, never add past it.
    for (std::int64_t v = from; v <= to; v += step) {
      bits |= std::uint64_t{1} << v;
      if (to - v < step) break;
    }
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return bits;
}

bool has(std::uint64_t bits, int value) { return (bits >> value) & 1; }

int sundayZeroWeekday(const cctz::civil_day& day) {
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday:
      return 0;
    case cctz::weekday::monday:
      return 1;
    case cctz::weekday::tuesday:
      return 2;
    case cctz::weekday::wednesday:
      return 3;
    case cctz::weekday::thursday:
      return 4;
    case cctz::weekday::friday:
      return 5;
    case cctz::weekday::saturday:
      return 6;
  }
  return 0;
}

}  // namespace

std::optional<CalendarExpression> CalendarExpression::parse(std::string_view text) {
  std::vector<std::string_view> fields = splitFields(text);
  if (fields.size() != 6) return std::nullopt;
  CalendarExpression expression;
  bool open = false;
  auto second = parseField(fields[0], kSecond, open);
  auto minute = parseField(fields[1], kMinute, open);
  auto hour = parseField(fields[2], kHour, open);
  auto month = parseField(fields[4], kMonth, open);
  auto dayOfMonth = parseField(fields[3], kDayOfMonth, expression.daysOfMonthOpen_);
  auto dayOfWeek = parseField(fields[5], kDayOfWeek, expression.daysOfWeekOpen_);
  if (!second || !minute || !hour || !dayOfMonth || !month || !dayOfWeek) return std::nullopt;
  expression.seconds_ = *second;
  expression.minutes_ = *minute;
  expression.hours_ = static_cast<std::uint32_t>(*hour);
  expression.daysOfMonth_ = static_cast<std::uint32_t>(*dayOfMonth);
  expression.months_ = static_cast<std::uint32_t>(*month);
  expression.daysOfWeek_ = static_cast<std::uint32_t>(*dayOfWeek);
  return expression;
}

bool CalendarExpression::dayMatches(const cctz::civil_day& day) const {
  bool byMonthDay = has(daysOfMonth_, day.day());
  bool byWeekday = has(daysOfWeek_, sundayZeroWeekday(day));
  if (!daysOfMonthOpen_ && !daysOfWeekOpen_) return byMonthDay || byWeekday;
  return byMonthDay && byWeekday;
}

bool CalendarExpression::matches(const cctz::civil_second& when) const {
  return has(seconds_, when.second()) && has(minutes_, when.minute()) && has(hours_, when.hour()) &&
         has(months_, when.month()) && dayMatches(cctz::civil_day(when));
}

// Walks from the coarsest field to the finest, jumping to the start of the
// next month, day, hour or minute whenever a field does not match, so a
// search costs at most a few hundred steps per year searched.
std::optional<cctz::civil_second> CalendarExpression::nextCivilUpTo(
    cctz::civil_second after, std::int_fast64_t lastYear) const {
  cctz::civil_second c = after + 1;
  while (c.year() <= lastYear) {
    if (!has(months_, c.month())) {
      c = cctz::civil_second(cctz::civil_month(c) + 1);
    } else if (!dayMatches(cctz::civil_day(c))) {
      c = cctz::civil_second(cctz::civil_day(c) + 1);
    } else if (!has(hours_, c.hour())) {
      c = cctz::civil_second(cctz::civil_hour(c) + 1);
    } else if (!has(minutes_, c.minute())) {
      c = cctz::civil_second(cctz::civil_minute(c) + 1);
    } else if (!has(seconds_, c.second())) {
      c += 1;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<cctz::civil_second> CalendarExpression::nextAfter(cctz::civil_second after) const {
  return nextCivilUpTo(after, after.year() + kSearchYears);
}

std::optional<Instant> CalendarExpression::nextAfter(Instant after,
                                                     const cctz::time_zone& zone) const {
  using cctz::seconds;
  const auto afterSecond = std::chrono::floor<seconds>(after);
  // Beyond this a civil time has no system_clock instant.
  const auto lastInstant = std::chrono::floor<seconds>(Instant::max());
  cctz::civil_second from = cctz::convert(afterSecond, zone);
  const std::int_fast64_t lastYear = from.year() + kSearchYears;
  while (true) {
    std::optional<cctz::civil_second> candidate = nextCivilUpTo(from, lastYear);
    if (!candidate) return std::nullopt;
    const cctz::time_zone::civil_lookup found = zone.lookup(*candidate);
    if (found.kind == cctz::time_zone::civil_lookup::SKIPPED) {
      // Nothing in the gap exists: resume at the first local time after it.
      from = std::max(*candidate, cctz::convert(found.trans, zone) - 1);
      continue;
    }
    // pre is the first occurrence of a repeated time; its second one never fires.
    if (found.pre > lastInstant) return std::nullopt;
    if (Instant(found.pre) > after) return Instant(found.pre);
    if (found.kind == cctz::time_zone::civil_lookup::REPEATED) {
      from = std::max(*candidate, cctz::convert(found.trans - seconds(1), zone));
    } else {
      from = *candidate;
    }
  }
}

}  // namespace nas
