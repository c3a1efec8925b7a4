// The client-list sync against a cloud whose clock is ten minutes off: the
// plain line about it comes once, again when the direction changes, and once
// when the clocks are in step again, whatever else the answer holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/client_list_sync.h"
#include "core/clock_skew.h"
#include "core/duration_text.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;

// The line for a cloud clock `offset` from this host's: this host is
// -offset off, or a second more when a second began between the cloud
// writing its Date and the agent reading its own clock.
auto skewLine(std::chrono::seconds offset) {
  auto line = [](std::chrono::seconds skew) {
    return "clock: this host's clock is " + durationText(skew) +
           (skew.count() > 0 ? " ahead of" : " behind") +
           " the cloud service's (its Date header); client expiries are measured with this "
           "host's clock";
  };
  return AnyOf(line(-offset), line(-offset + 1s));
}

class ClientListClockTest : public testing::SiteAgentTest {
 protected:
  // The lines of one sync against a cloud whose Date is `offset` from now.
  std::vector<std::string> syncWithCloudAt(std::optional<std::chrono::seconds> offset) {
    site().cloud().setDateOffset(offset);
    return stderrLinesOf([&] { syncNasClients(agent()); });
  }
};

const std::string kFetched = "[ostrevan][200]Fetch Users";
const std::string kSynced = "[local][200]Sync Mac To DB";

TEST_F(ClientListClockTest, SkewIsToldOnceEachWayAndOnceWhenInStepAgain) {
  site().cloud().setClients({{"alice", "pa", sim::expiryText(3h), {"AA:01"}}});
  EXPECT_THAT(syncWithCloudAt(600s), ElementsAre(skewLine(600s), kFetched, kSynced));
  EXPECT_THAT(syncWithCloudAt(600s), ElementsAre(kFetched, kSynced));
  EXPECT_THAT(agent().clockSkew.lastSkew(), AnyOf(-600s, -599s));
  EXPECT_THAT(syncWithCloudAt(-600s), ElementsAre(skewLine(-600s), kFetched, kSynced));
  EXPECT_THAT(syncWithCloudAt(-600s), ElementsAre(kFetched, kSynced));
  EXPECT_THAT(syncWithCloudAt(0s),
              ElementsAre("clock: this host's clock agrees with the cloud service's again "
                          "(within 2 min)",
                          kFetched, kSynced));
  EXPECT_THAT(syncWithCloudAt(0s), ElementsAre(kFetched, kSynced));
  // An answer without Date changes nothing.
  EXPECT_THAT(syncWithCloudAt(std::nullopt), ElementsAre(kFetched, kSynced));
  EXPECT_THAT(agent().clockSkew.lastSkew(), AnyOf(0s, 1s));
}

// The skew is measured whatever the answer says: a rejection ends the
// process, but any other code is the service speaking with its clock.
TEST_F(ClientListClockTest, SkewIsToldForAnAnswerThatIsNoList) {
  site().cloud().setCode(500);
  EXPECT_THAT(syncWithCloudAt(-3 * 3600s),
              ElementsAre(skewLine(-3h), "[ostrevan][500]Fetch Users"));
}

}  // namespace
}  // namespace nas
