// Keeping in step against the simulated site over HTTPS, in process: a sync
// whose list no longer has a device, a record's expiry and the brake, seen
// by the next check in each NAS_RECONCILE mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "check/check_cycle.h"
#include "cloud/client_list_sync.h"
#include "cloud/event_handler.h"
#include "tests/support/eventually.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

std::string macNumber(int n) {
  char text[24];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
  return text;
}

std::vector<std::string> macsFrom(int first, int count) {
  std::vector<std::string> macs;
  for (int n = first; n < first + count; ++n) macs.push_back(macNumber(n));
  return macs;
}

class ReconcileSiteTest : public testing::SiteAgentTest {
 protected:
  // `count` devices of alice, each with a session at the router, stored by
  // a sync; then a session of a MAC the agent never held.
  void siteOf(int count, ReconcileMode mode, std::size_t maxKicks = kDefaultReconcileMaxKicks) {
    reconfigure([&](Config& config) {
      config.reconcile = mode;
      config.reconcile_max_kicks = maxKicks;
    });
    std::vector<sim::AuthSession> sessions;
    for (const std::string& mac : macsFrom(1, count)) sessions.push_back({0, mac, "alice", ""});
    sessions.push_back({0, "02:00:00:00:ff:ff", "someone", ""});
    site().router().setSessions(sessions);
    listOf(macsFrom(1, count));
    syncNasClients(agent());
  }

  void listOf(const std::vector<std::string>& macs) {
    site().cloud().setClients({{"alice", "pw", sim::expiryText(24h), macs}});
  }

  // The MACs kicked (searched for and kicked) since the last call.
  std::vector<std::string> kicked() {
    std::vector<std::string> macs;
    const std::vector<sim::CallRecord> calls = site().router().calls();
    for (std::size_t i = seen_; i < calls.size(); ++i)
      if (calls[i].exchange() == "ppp_online/kick") ++kicks_;
    for (std::size_t i = seen_; i < calls.size(); ++i)
      if (calls[i].exchange() == "ppp_online/show" && calls[i].param.is_object() &&
          calls[i].param.value("KEYWORDS", "") != "")
        macs.push_back(calls[i].param["KEYWORDS"].get<std::string>());
    seen_ = calls.size();
    return macs;
  }

  std::vector<std::string> check() {
    return stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  }

  std::size_t seen_ = 0;
  std::size_t kicks_ = 0;
};

// A device the cloud's list dropped without an event: counted in every
// mode, reported from report on, kicked only in kick mode.
TEST_F(ReconcileSiteTest, ADeviceTheListDroppedIsCountedReportedOrKicked) {
  for (ReconcileMode mode : {ReconcileMode::kOff, ReconcileMode::kReport, ReconcileMode::kKick}) {
    SCOPED_TRACE(static_cast<int>(mode));
    siteOf(40, mode);
    kicked();
    listOf(macsFrom(2, 39));  // 02:00:00:00:00:01 dropped
    syncNasClients(agent());
    const std::vector<std::string> lines = check();
    const std::string line =
        "router sessions without a record: 1 revoked (1 by sync, 0 by event, 0 by expiry), 1 "
        "unknown, 0 held by the brake";
    EXPECT_EQ(agent().stats.routerSessionsRevoked.load(), 1u);
    EXPECT_EQ(agent().stats.routerSessionsUnknown.load(), 1u);
    if (mode == ReconcileMode::kOff)
      EXPECT_THAT(lines, Not(Contains(line)));
    else
      EXPECT_THAT(lines, Contains(line));
    const std::vector<std::string> macs = kicked();
    if (mode == ReconcileMode::kKick) {
      // The unknown session is never kicked.
      EXPECT_EQ(macs, std::vector<std::string>{macNumber(1)});
      // The kick's entry names the client whose device it was.
      EXPECT_THAT(lines, Contains("[local][200]Kick User: alice, Mac: " + macNumber(1)));
      check();
      EXPECT_EQ(agent().stats.routerSessionsRevoked.load(), 0u);
      EXPECT_EQ(agent().stats.routerSessionsUnknown.load(), 1u);
    } else {
      EXPECT_THAT(macs, IsEmpty());
    }
  }
}

TEST_F(ReconcileSiteTest, TheBrakeHoldsAnEmptyListAndABigDropUntilALaterListAgrees) {
  struct Case {
    const char* what;
    std::vector<std::string> list;  // what the cloud lists next
    bool held;
  } cases[] = {
      {"an empty list", {}, true},
      {"60 % dropped", macsFrom(25, 16), true},
      {"5 % dropped", macsFrom(3, 38), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    siteOf(40, ReconcileMode::kKick);
    kicked();
    listOf(c.list);
    const std::vector<std::string> syncLines = stderrLinesOf([&] { syncNasClients(agent()); });
    check();
    EXPECT_EQ(agent().stats.reconcileHeld.load(), c.held ? 1u : 0u);
    EXPECT_EQ(agent().revoked.holding(), c.held);
    const std::size_t dropped = 40 - c.list.size();
    if (!c.held) {
      EXPECT_EQ(kicked().size(), dropped);
      continue;
    }
    EXPECT_THAT(kicked(), IsEmpty());
    ASSERT_FALSE(syncLines.empty());
    EXPECT_THAT(
        syncLines,
        Contains(::testing::StartsWith("revocations held: " + std::to_string(dropped) + " MACs")));
    // The next list that lacks them too lets them go.
    listOf(c.list.empty() ? macsFrom(500, 1) : c.list);
    syncNasClients(agent());
    EXPECT_FALSE(agent().revoked.holding());
    check();
    EXPECT_EQ(kicked().size(), std::min<std::size_t>(dropped, 100));
  }
}

TEST_F(ReconcileSiteTest, KicksPerCheckAreCapped) {
  siteOf(40, ReconcileMode::kKick, 5);
  kicked();
  listOf(macsFrom(8, 33));  // 7 dropped, under the brake
  syncNasClients(agent());
  check();
  EXPECT_EQ(kicked().size(), 5u);
  check();
  EXPECT_EQ(kicked().size(), 2u);
}

// Expiry is seen without the cloud: its answers fail meanwhile.
TEST_F(ReconcileSiteTest, ARecordThatExpiresIsKickedAtTheNextCheck) {
  reconfigure([](Config& config) { config.reconcile = ReconcileMode::kKick; });
  site().router().setSessions({{0, macNumber(1), "alice", ""}, {0, macNumber(2), "alice", ""}});
  site().cloud().setClients({{"alice", "pw", sim::expiryText(1s), {macNumber(1)}},
                             {"bob", "pw", sim::expiryText(24h), {macNumber(2)}}});
  syncNasClients(agent());
  kicked();
  site().cloud().setCode(500);
  ASSERT_TRUE(nas::testing::eventually([&] { return agent().table.purgeExpired() == 1; }, 10s));
  EXPECT_THAT(check(), Contains("[local][200]Kick User: alice, Mac: " + macNumber(1)));
  EXPECT_EQ(kicked(), std::vector<std::string>{macNumber(1)});
  EXPECT_EQ(agent().stats.routerSessionsRevoked.load(), 1u);
}

TEST_F(ReconcileSiteTest, AMacListedAgainIsNotKicked) {
  siteOf(40, ReconcileMode::kKick);
  listOf(macsFrom(2, 39));
  syncNasClients(agent());
  listOf(macsFrom(1, 40));
  syncNasClients(agent());
  kicked();
  check();
  EXPECT_THAT(kicked(), IsEmpty());
  EXPECT_EQ(agent().stats.routerSessionsRevoked.load(), 0u);
}

// A kick the router acknowledged and did not carry out is kicked again by
// the pending kicks; the reconcile step, which sees the same MAC revoked by
// its event, leaves it to them rather than kicking it a second time.
TEST_F(ReconcileSiteTest, AMacThePendingKicksKickAgainIsKickedOnceAtTheCheck) {
  siteOf(40, ReconcileMode::kKick);
  site().router().setKicksIgnored(true);
  std::string macs;
  for (const std::string& mac : macsFrom(2, 39)) macs += (macs.empty() ? "\"" : ",\"") + mac + "\"";
  stderrLinesOf([&] {
    messagePubHandler(agent(), R"({"name":"alice","mac":[)" + macs + R"(],"password":"pw",)" +
                                   R"("expired_at":")" + sim::expiryText(24h) + R"("})");
  });
  ASSERT_EQ(kicked(), std::vector<std::string>{macNumber(1)});  // the event's kick, ignored
  check();
  EXPECT_EQ(kicked(), std::vector<std::string>{macNumber(1)});
}

}  // namespace
}  // namespace nas
