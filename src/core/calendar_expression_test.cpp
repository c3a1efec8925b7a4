/*
 * Checks the calendar expressions in two layers: parsing and the search over civil times, which
 * know no zone, then the search over instants, where sub-second starts and daylight saving come
 * in. Where several firings are expected, each result becomes the start of the next search, so
 * these loops depend on nextAfter moving strictly forward. An empty optional means bad text when
 * it comes from parse, and that no firing exists when it comes from nextAfter.
 */
#include "core/calendar_expression.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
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

// %E*S prints as many fractional digits as the time has, so a start such as 10:29:59.5 stays
// recognisable in a failure message.
std::string utcText(Instant when) {
  return cctz::format("%Y-%m-%d %H:%M:%E*S", when, cctz::utc_time_zone());
}

// The minutes of an hour at which `expression` fires, or nothing when it is
// not valid.
std::optional<std::set<int>> minutesOfHour(const std::string& expression) {
  std::optional<CalendarExpression> parsed = CalendarExpression::parse(expression);
  if (!parsed) return std::nullopt;
  std::set<int> minutes;
  // One second before 10:00, since nextAfter excludes its argument: starting at 10:00:00 would
  // lose minute 0.
  cctz::civil_second c(2024, 5, 6, 9, 59, 59);
  while (true) {
    std::optional<cctz::civil_second> next = parsed->nextAfter(c);
    if (!next || next->hour() != 10) break;
    EXPECT_EQ(next->second(), 0) << expression;
    minutes.insert(next->minute());
    c = *next;
  }
  return minutes;
}

std::set<int> everyNth(int step) {
  std::set<int> minutes;
  for (int m = 0; m < 60; m += step) minutes.insert(m);
  return minutes;
}

TEST(CalendarExpressionTest, CheckExpressionFromIntervalSetting) {
  std::set<int> sevenAndThirty = everyNth(7);
  sevenAndThirty.insert(30);
  struct Case {
    std::string interval;
    std::optional<std::set<int>> minutes;
  } cases[] = {
      {"1", everyNth(1)},
      {"5", everyNth(5)},
      {"7", std::set<int>{0, 7, 14, 21, 28, 35, 42, 49, 56}},
      {"45", std::set<int>{0, 45}},
      {"60", std::set<int>{0}},
      {"1000", std::set<int>{0}},
      {"05", everyNth(5)},
      {"+5", everyNth(5)},
      {"7,30", sevenAndThirty},
      {"5 ", everyNth(5)},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"5 5", std::nullopt},
      {" 5", std::nullopt},
      {"1.5", std::nullopt},
      {"5x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minutesOfHour("0 */" + c.interval + " * * * ?"), c.minutes)
        << "interval \"" << c.interval << "\"";
  }
  EXPECT_EQ(minutesOfHour("0 */30 * * * ?"), (std::set<int>{0, 30}));
}

TEST(CalendarExpressionTest, SevenMinuteGridWrapsToNextHour) {
  auto check = CalendarExpression::parse("0 */7 * * * ?");
  ASSERT_TRUE(check);
  // 56 + 7 is 63, past the last minute, so the grid starts over at 0 and this gap is four minutes
  // instead of seven.
  EXPECT_EQ(check->nextAfter(cctz::civil_second(2024, 5, 6, 10, 56, 0)),
            cctz::civil_second(2024, 5, 6, 11, 0, 0));
}

// Tabs, line ends and repeated blanks separate fields, and a plus sign and leading zeros are
// allowed. The huge step of 2^63 - 1 is valid and must not overflow when added to a start. The
// last text is 2^64 + 1, which unsigned 64-bit arithmetic would wrap to a plausible 1, so it has
// to be refused.
TEST(CalendarExpressionTest, Validity) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"* * * * * *", true},
      {"? ? ? ? ? ?", true},
      {"\t0  0\t0 1 1 0 \n", true},
      {"59 59 23 31 12 6", true},
      {"0,+0,00 5/20 1,2,3 */31 */12 0/6", true},
      {"*/9223372036854775807 * * * * *", true},
      {"* * * * *", false},
      {"* * * * * * *", false},
      {"", false},
      {"   ", false},
      {"60 * * * * *", false},
      {"* 60 * * * *", false},
      {"* * 24 * * *", false},
      {"* * * 0 * *", false},
      {"* * * 32 * *", false},
      {"* * * * 0 *", false},
      {"* * * * 13 *", false},
      {"* * * * * 7", false},
      {"1-5 * * * * *", false},
      {"* * * * JAN *", false},
      {"* * * * * MON", false},
      {"*/0 * * * * *", false},
      {"?/5 * * * * *", false},
      {"5/ * * * * *", false},
      {"/5 * * * * *", false},
      {"60/5 * * * * *", false},
      {"5/2/2 * * * * *", false},
      {"1,,2 * * * * *", false},
      {"1, * * * * *", false},
      {",1 * * * * *", false},
      {"-1 * * * * *", false},
      {"*/-1 * * * * *", false},
      {"++1 * * * * *", false},
      {"+ * * * * *", false},
      {"*/99999999999999999999 * * * * *", false},
      {"18446744073709551617 * * * * *", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalendarExpression::parse(c.text).has_value(), c.valid) << '"' << c.text << '"';
  }
}

TEST(CalendarExpressionTest, FieldValues) {
  struct Case {
    const char* text;
    cctz::civil_second after;
    std::vector<cctz::civil_second> next;
  } cases[] = {
      // a/N counts from a up to the field's highest value
      {"0 5/20 * * * *",
       cs(2024, 1, 1, 0, 0, 0),
       {cs(2024, 1, 1, 0, 5, 0), cs(2024, 1, 1, 0, 25, 0), cs(2024, 1, 1, 0, 45, 0),
        cs(2024, 1, 1, 1, 5, 0)}},
      // a step beyond the range leaves the start only
      {"*/100 * * * * *",
       cs(2024, 1, 1, 0, 0, 0),
       {cs(2024, 1, 1, 0, 1, 0), cs(2024, 1, 1, 0, 2, 0)}},
      {"*/2,7 0 0 * * *",
       cs(2024, 1, 1, 0, 0, 3),
       {cs(2024, 1, 1, 0, 0, 4), cs(2024, 1, 1, 0, 0, 6), cs(2024, 1, 1, 0, 0, 7),
        cs(2024, 1, 1, 0, 0, 8)}},
      // the 31st skips the months that lack it
      {"0 0 0 31 * *",
       cs(2024, 1, 31, 0, 0, 0),
       {cs(2024, 3, 31, 0, 0, 0), cs(2024, 5, 31, 0, 0, 0)}},
      {"59 59 23 31 12 *", cs(2024, 12, 31, 23, 59, 59), {cs(2025, 12, 31, 23, 59, 59)}},
      // 29 February across 2100, which is no leap year
      {"0 0 0 29 2 *", cs(2096, 3, 1, 0, 0, 0), {cs(2104, 2, 29, 0, 0, 0)}},
      {"0 0 12 */10 3/4 ?",
       cs(2024, 3, 1, 12, 0, 0),
       {cs(2024, 3, 11, 12, 0, 0), cs(2024, 3, 21, 12, 0, 0), cs(2024, 3, 31, 12, 0, 0),
        cs(2024, 7, 1, 12, 0, 0)}},
  };
  for (const Case& c : cases) {
    auto expression = CalendarExpression::parse(c.text);
    ASSERT_TRUE(expression) << c.text;
    cctz::civil_second from = c.after;
    for (const cctz::civil_second& expected : c.next) {
      std::optional<cctz::civil_second> next = expression->nextAfter(from);
      ASSERT_TRUE(next) << c.text;
      EXPECT_EQ(*next, expected) << c.text << " after " << from;
      EXPECT_TRUE(expression->matches(*next));
      from = *next;
    }
  }
}

// With both day fields restricted, a day matching either one fires; with one of them open, the
// other decides alone. In the last case the days 1, 8, 15, 22 and 29 are also Tuesdays, so they
// match twice but must be listed once.
TEST(CalendarExpressionTest, DayOfMonthOrDayOfWeekWhenBothRestricted) {
  // October 2024: the 1st is a Tuesday, the 13th a Sunday, Fridays are 4, 11, 18, 25.
  struct Case {
    const char* text;
    std::vector<int> days;  // the first matching days from 1 October
  } cases[] = {
      {"0 0 0 13 * 5", {4, 11, 13, 18, 25}},
      {"0 0 0 13 * *", {13}},
      {"0 0 0 13 * ?", {13}},
      {"0 0 0 * * 5", {4, 11, 18, 25}},
      {"0 0 0 ? * 0", {6, 13, 20, 27}},
      // a bare "*" among the items leaves the field open, even beside a value
      {"0 0 0 *,13 * 5", {4, 11, 18, 25}},
      {"0 0 0 1/7 * 0,2", {1, 6, 8, 13, 15, 20, 22, 27, 29}},
  };
  for (const Case& c : cases) {
    auto expression = CalendarExpression::parse(c.text);
    ASSERT_TRUE(expression) << c.text;
    std::vector<int> days;
    cctz::civil_second from(2024, 9, 30, 23, 59, 59);
    while (true) {
      std::optional<cctz::civil_second> next = expression->nextAfter(from);
      ASSERT_TRUE(next) << c.text;
      if (next->month() != 10) break;
      days.push_back(next->day());
      from = *next;
    }
    EXPECT_EQ(days, c.days) << c.text;
  }
}

// These texts parse, since each field is within its range, but the day never occurs in the month.
// Both overloads have to end with nothing instead of searching on.
TEST(CalendarExpressionTest, ImpossibleExpressionHasNoNextFiring) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  for (const char* text : {"0 0 0 31 2 *", "0 0 0 30 2 ?", "0 0 0 31 4 *", "0 0 0 31 4,6,9,11 *"}) {
    auto expression = CalendarExpression::parse(text);
    ASSERT_TRUE(expression) << text;
    EXPECT_FALSE(expression->nextAfter(cctz::civil_second(2024, 1, 1, 0, 0, 0))) << text;
    EXPECT_FALSE(expression->nextAfter(at(cs(2024, 1, 1, 0, 0, 0), utc), utc)) << text;
  }
}

// The start is cut down to its whole second before the search. 10:29:59.5 counts as 10:29:59 and
// gives 10:30, while 10:30:00.0003 counts as 10:30:00, which is itself excluded, and gives 11:00.
TEST(CalendarExpressionTest, InstantsStrictlyAfterOnWholeSeconds) {
  auto sync = CalendarExpression::parse("0 */30 * * * ?");
  ASSERT_TRUE(sync);
  const cctz::time_zone shanghai = zoneNamed("Asia/Shanghai");
  const Instant base = at(cs(2024, 5, 6, 10, 29, 59), shanghai);
  struct Case {
    Instant after;
    cctz::civil_second expected;
  } cases[] = {
      {base + 500ms, cs(2024, 5, 6, 10, 30, 0)}, {base + 1s + 300us, cs(2024, 5, 6, 11, 0, 0)},
      {base + 1s, cs(2024, 5, 6, 11, 0, 0)},     {base + 1s - 1ns, cs(2024, 5, 6, 10, 30, 0)},
      {base, cs(2024, 5, 6, 10, 30, 0)},
  };
  for (const Case& c : cases) {
    std::optional<Instant> next = sync->nextAfter(c.after, shanghai);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, at(c.expected, shanghai)) << utcText(c.after);
  }
  // Before 1970 floors towards the past too.
  auto everySecond = CalendarExpression::parse("* * * * * *");
  ASSERT_TRUE(everySecond);
  const Instant early = at(cs(1960, 1, 1, 0, 0, 0), cctz::utc_time_zone());
  // Cutting towards zero would turn 23:59:59.5 on 31 December 1959 into midnight, and the search
  // would then answer one second too late.
  EXPECT_EQ(everySecond->nextAfter(early - 500ms, cctz::utc_time_zone()), early);
  EXPECT_EQ(everySecond->nextAfter(early, cctz::utc_time_zone()), early + 1s);
}

TEST(CalendarExpressionTest, DaylightSavingSkippedTimesNeverFireRepeatedOnesOnce) {
  // New York 2024: 02:00 EST became 03:00 EDT on 10 March; 02:00 EDT became
  // 01:00 EST on 3 November.
  const cctz::time_zone newYork = zoneNamed("America/New_York");
  const cctz::time_zone utc = cctz::utc_time_zone();
  struct Case {
    const char* text;
    // UTC on both sides, because a New York time in the repeated hour would name two instants. EST
    // is UTC-5 and EDT UTC-4, so 02:30 EDT on 11 March is 06:30 here.
    cctz::civil_second afterUtc;
    std::vector<cctz::civil_second> nextUtc;
  } cases[] = {
      // 02:30 does not exist on 10 March
      {"0 30 2 * * ?", cs(2024, 3, 9, 17, 0, 0), {cs(2024, 3, 11, 6, 30, 0)}},
      // from 01:59:30 EST straight to 03:00 EDT
      {"0 * * * * ?",
       cs(2024, 3, 10, 6, 59, 30),
       {cs(2024, 3, 10, 7, 0, 0), cs(2024, 3, 10, 7, 1, 0)}},
      // 01:30 on 3 November fires at 01:30 EDT only, then on 4 November
      {"0 30 1 * * ?",
       cs(2024, 11, 2, 16, 0, 0),
       {cs(2024, 11, 3, 5, 30, 0), cs(2024, 11, 4, 6, 30, 0)}},
      // every minute: the repeated hour passes once, then 02:00 EST
      {"0 * * * * ?",
       cs(2024, 11, 3, 5, 58, 30),
       {cs(2024, 11, 3, 5, 59, 0), cs(2024, 11, 3, 7, 0, 0)}},
      // started inside the second occurrence (01:10 EST)
      {"0 * * * * ?", cs(2024, 11, 3, 6, 10, 0), {cs(2024, 11, 3, 7, 0, 0)}},
  };
  for (const Case& c : cases) {
    auto expression = CalendarExpression::parse(c.text);
    ASSERT_TRUE(expression) << c.text;
    Instant from = at(c.afterUtc, utc);
    for (const cctz::civil_second& expected : c.nextUtc) {
      // Only the search runs in New York time. In November 05:59 UTC is 01:59 EDT and 07:00 UTC is
      // 02:00 EST; the repeated hour between them yields nothing.
      std::optional<Instant> next = expression->nextAfter(from, newYork);
      ASSERT_TRUE(next) << c.text;
      EXPECT_EQ(utcText(*next), utcText(at(expected, utc))) << c.text << " after " << utcText(from);
      from = *next;
    }
  }
}

}  // namespace
}  // namespace nas
