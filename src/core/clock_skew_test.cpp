/*
 * Checks the Date parser, the duration text used in the clock lines, and the watch that decides
 * when to speak. The sequence tests feed several skews to one ClockSkewWatch and compare the full
 * list of answers, silent ones included, because an answer depends on what was told before. Host
 * times are fixed numbers, so no test reads the real clock.
 */
#include "core/clock_skew.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/duration_text.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The refused texts include the two older HTTP date forms, a day that February lacks, hour 24 and
// a letter among the digits.
TEST(HttpDateTest, ReadsTheFixedFormAndNothingElse) {
  auto date = parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date);
  EXPECT_EQ(system_clock::to_time_t(*date), 784111777);
  EXPECT_EQ(system_clock::to_time_t(*parseHttpDate("Thu, 29 Feb 2024 23:59:59 GMT")), 1709251199);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 0x Nov 1994 08:49:37 GMT"})
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

// Years beyond what a time point holds (1677 to 2262 in nanoseconds) would
// overflow; no cloud's clock is outside 1970 to 2200.
TEST(HttpDateTest, YearsOutsideTheBoundsAreNoDate) {
  // Seconds since the epoch, not time_t: a 32-bit time_t (armhf) ends in 2038.
  const auto epochSeconds = [](system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  };
  EXPECT_EQ(epochSeconds(*parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT")), 0);
  EXPECT_EQ(epochSeconds(*parseHttpDate("Wed, 31 Dec 2200 23:59:59 GMT")), 7289654399);
  for (const char* outside : {"Wed, 31 Dec 1969 23:59:59 GMT", "Tue, 21 Sep 1677 00:12:44 GMT",
                              "Sat, 01 Jan 0000 00:00:00 GMT", "Thu, 01 Jan 2201 00:00:00 GMT",
                              "Fri, 11 Apr 2262 23:47:17 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"})
    EXPECT_FALSE(parseHttpDate(outside)) << outside;
}

// The sign is dropped, so the caller has to say the direction in words. Units that are zero are
// left out, as the minutes in 3 d 2 h 5 s, except that a zero duration still prints 0 s.
TEST(DurationTextTest, LargestUnitsFirstWithoutZeros) {
  EXPECT_EQ(durationText(600s), "10 min");
  EXPECT_EQ(durationText(-600s), "10 min");
  EXPECT_EQ(durationText(121s), "2 min 1 s");
  EXPECT_EQ(durationText(3 * 86400s + 2h + 5s), "3 d 2 h 5 s");
  EXPECT_EQ(durationText(0s), "0 s");
}

const std::string kTail =
    " the cloud service's (its Date header); client expiries are measured with this host's "
    "clock";
const std::string kAgain =
    "clock: this host's clock agrees with the cloud service's again (within 2 min)";

// The host's clock is at `host` for every answer; each answer's Date is
// `host` minus the skew given.
std::vector<std::optional<std::string>> linesFor(const std::vector<std::chrono::seconds>& skews) {
  ClockSkewWatch watch;
  const auto host = system_clock::from_time_t(1'800'000'000);
  std::vector<std::optional<std::string>> lines;
  // Taking the skew off the host time makes a positive skew a cloud that is behind, that is, a
  // host ahead.
  for (auto skew : skews) lines.push_back(watch.observe(host - skew, host));
  return lines;
}

// -580 s is 20 s from the told -600 s and stays silent; +600 s is 1200 s away and is told. The
// first 0 s clears the told skew, so the second has nothing to report.
TEST(ClockSkewWatchTest, ToldWhenFirstSeenWhenItMovesAndOnceWhenInStepAgain) {
  EXPECT_EQ(linesFor({-600s, -600s, -580s, 600s, 600s, 0s, 0s}),
            (std::vector<std::optional<std::string>>{
                "clock: this host's clock is 10 min behind" + kTail,
                std::nullopt,
                std::nullopt,
                "clock: this host's clock is 10 min ahead of" + kTail,
                std::nullopt,
                kAgain,
                std::nullopt,
            }));
}

// Both limits are inclusive on the quiet side: 120 s is still agreement in either direction, and
// 181 s is exactly 60 s from the told 121 s. 242 s is 121 s from it and is told.
TEST(ClockSkewWatchTest, BoundsOfTheToleranceAndOfAChangeWorthTelling) {
  EXPECT_EQ(linesFor({120s, -120s}),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(linesFor({121s, 181s, 242s, 120s}),
            (std::vector<std::optional<std::string>>{
                "clock: this host's clock is 2 min 1 s ahead of" + kTail,
                std::nullopt,  // 60 s from what was told
                "clock: this host's clock is 4 min 2 s ahead of" + kTail,
                kAgain,
            }));
}

TEST(ClockSkewWatchTest, LastSkewIsKeptWhetherToldOrNot) {
  ClockSkewWatch watch;
  EXPECT_FALSE(watch.lastSkew());
  const auto host = system_clock::from_time_t(1'800'000'000);
  watch.observe(host - 30s, host);
  EXPECT_EQ(watch.lastSkew(), 30s);
  watch.observe(host + 900s, host);
  EXPECT_EQ(watch.lastSkew(), -900s);
}

}  // namespace
}  // namespace nas
