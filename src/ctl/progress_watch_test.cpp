#include "ctl/progress_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace nas {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WatchdogProgressTest, TicksAndShortHoldsAreProgressLongOnesAreNot) {
  const Clock::time_point now = Clock::now();
  const auto bound = std::chrono::microseconds(60s);
  struct Case {
    const char* label;
    std::optional<Clock::time_point> lastTick;
    std::optional<DeviceTable::Holder> holder;
    bool progress;
  };
  const std::vector<Case> cases{
      {"start-up, table free", std::nullopt, std::nullopt, true},
      {"start-up, a sync storing", std::nullopt, DeviceTable::Holder{"client store", now - 1s},
       true},
      {"start-up, table held beyond the bound", std::nullopt,
       DeviceTable::Holder{"event: removal", now - 61s}, false},
      {"ticking, table free", now - 1s, std::nullopt, true},
      {"ticking, held up to the bound", now - 1s, DeviceTable::Holder{"event: removal", now - 60s},
       true},
      {"ticking, held beyond the bound", now - 1s, DeviceTable::Holder{"event: removal", now - 61s},
       false},
      {"scheduler silent beyond the bound", now - 61s, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(makingProgress(now, c.lastTick, c.holder, bound), c.progress) << c.label;
}

}  // namespace
}  // namespace nas
