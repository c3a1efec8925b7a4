// The fault schedule: one seed, one schedule, on any machine; faults stay
// in the run's window and every kind is met.
#include "sim/chaos_schedule.h"

#include <gtest/gtest.h>

#include <set>

namespace sim {
namespace {

using namespace std::chrono_literals;

TEST(ChaosRandomTest, GivesTheSplitmixSequence) {
  // The first outputs of splitmix64 from seed 0, as its reference code
  // gives them: a library change cannot move them.
  ChaosRandom random(0);
  EXPECT_EQ(random.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(random.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(random.next(), 0x06c45d188009454fULL);
}

TEST(ChaosRandomTest, StaysWithinBounds) {
  ChaosRandom random(7);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto value = random.between(3, 6);
    ASSERT_GE(value, 3);
    ASSERT_LE(value, 6);
    seen.insert(value);
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(random.between(5, 5), 5);
  EXPECT_EQ(random.between(5, 2), 5);
}

TEST(ChaosScheduleTest, SameSeedSameScheduleOtherSeedOther) {
  const auto first = chaosSchedule(42);
  EXPECT_EQ(first, chaosSchedule(42));
  EXPECT_NE(first, chaosSchedule(43));
}

TEST(ChaosScheduleTest, FaultsKeepToTheRunAndMeetEveryKind) {
  struct Case {
    std::chrono::minutes minutes;
  };
  for (const Case& c : {Case{3min}, Case{10min}, Case{60min}}) {
    SCOPED_TRACE(c.minutes.count());
    ScheduleOptions options;
    options.minutes = c.minutes;
    const auto faults = chaosSchedule(1234, options);
    std::set<FaultKind> kinds;
    std::chrono::milliseconds previous{0};
    for (const Fault& fault : faults) {
      kinds.insert(fault.kind);
      EXPECT_GE(fault.start, previous);
      previous = fault.start;
      EXPECT_GE(fault.start, options.quietStart);
      EXPECT_LE(fault.start + fault.length, options.minutes - options.quietEnd);
      EXPECT_LE(fault.length, 60s);
      if (fault.kind != FaultKind::kRouterKeysExpire) {
        EXPECT_GE(fault.length, 1s);
      }
    }
    EXPECT_EQ(kinds.size(), allFaultKinds().size());
  }
}

TEST(ChaosScheduleTest, NamesGoBothWays) {
  std::set<std::string> names;
  for (FaultKind kind : allFaultKinds()) {
    names.insert(faultName(kind));
    EXPECT_EQ(faultFromName(faultName(kind)), kind);
  }
  EXPECT_EQ(names.size(), allFaultKinds().size());
  EXPECT_EQ(faultFromName("router_asleep"), std::nullopt);
}

}  // namespace
}  // namespace sim
