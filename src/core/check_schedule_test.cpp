/*
 * Checks that checkScheduleFor fills exactly one of its two results, the expression or the notice,
 * and compares whole texts, so a reworded notice must be changed here too.
 */
#include "core/check_schedule.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

// The interval appears in the expression as typed: "05" keeps its zero and "5 " leaves two blanks.
// 60 and 1440 are accepted although a step beyond 59 leaves minute 0 alone, which makes the check
// hourly.
TEST(CheckScheduleTest, IntervalsThatGiveASchedule) {
  struct Case {
    const char* interval;
    const char* expression;
  } cases[] = {
      {"1", "0 */1 * * * ?"},       {"5", "0 */5 * * * ?"},       {"05", "0 */05 * * * ?"},
      {"+5", "0 */+5 * * * ?"},     {"7,30", "0 */7,30 * * * ?"}, {"60", "0 */60 * * * ?"},
      {"1440", "0 */1440 * * * ?"}, {"5 ", "0 */5  * * * ?"},     {"7,30 ", "0 */7,30  * * * ?"},
      {"7,0", "0 */7,0 * * * ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    CheckSchedule schedule = checkScheduleFor(c.interval);
    ASSERT_TRUE(schedule.expression);
    EXPECT_EQ(*schedule.expression, c.expression);
    EXPECT_EQ(schedule.noCheckNotice, "");
  }
}

// "0" and "000" are made of digits and fail only as a step of zero. "7," fails on the empty item
// after its comma, and "5 5" on the blank inside, as blanks may only end the value.
TEST(CheckScheduleTest, IntervalsThatGiveNoneSaySoAndWhy) {
  struct Case {
    const char* interval;
    const char* why;
  } cases[] = {
      {"", "it is empty"},
      {"0", "it is 0"},
      {"000", "it is 0"},
      {"-5", "it is negative"},
      {"5m", "it is not a whole number of minutes"},
      {"1.5", "it is not a whole number of minutes"},
      {" 5", "it is not a whole number of minutes"},
      {"5 5", "it is not a whole number of minutes"},
      {"ten", "it is not a whole number of minutes"},
      // The calendar takes these after the first item (every minute, a
      // range, a step), but none is a whole number of minutes.
      {"59,*", "it is not a whole number of minutes"},
      {"59,?", "it is not a whole number of minutes"},
      {"7,10-20", "it is not a whole number of minutes"},
      {"7,5/2", "it is not a whole number of minutes"},
      {"7,", "it is not a whole number of minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    CheckSchedule schedule = checkScheduleFor(c.interval);
    EXPECT_FALSE(schedule.expression);
    EXPECT_EQ(schedule.noCheckNotice,
              "EXECUTE_INTERVAL_MIN \"" + std::string(c.interval) + "\" gives no check schedule (" +
                  c.why + "): no periodic check will run, only the one at start-up");
  }
}

}  // namespace
}  // namespace nas
