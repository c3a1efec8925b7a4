// The portal sweep against the simulated site over HTTPS: requests in
// flight at once, their order, the table left free for events and syncs
// while requests are under way, and a portal given up.
#include "check/portal_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "check/check_cycle.h"
#include "cloud/client_list_sync.h"
#include "cloud/event_handler.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

constexpr auto kWait = 20s;
const std::string kDone = "[local][200]Complete Check Auth Status";

std::string macNumber(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02x", n);
  return text;
}

std::string authLine(const std::string& name, const std::string& mac, const std::string& ip) {
  return "[local][200]Auth User: " + name + ", Mac: " + mac + ", IP: " + ip;
}

class PortalSweepTest : public testing::SiteAgentTest {
 protected:
  // `count` devices of user-N, online with IP 10.0.0.N, none authenticated;
  // stored in descending order, requested in ascending key order.
  void onlineDevices(int count) {
    std::vector<sim::LanDevice> online;
    for (int n = count; n >= 1; --n) {
      storeDevice(macNumber(n), "user-" + std::to_string(n));
      online.push_back({macNumber(n), "10.0.0." + std::to_string(n), ""});
    }
    site().router().setOnlineDevices(online);
  }

  void withConcurrency(std::size_t concurrency) {
    reconfigure([concurrency](Config& config) { config.portal_concurrency = concurrency; });
  }

  std::vector<std::string> requestedMacs() {
    std::vector<std::string> macs;
    for (const sim::PortalRequest& request : site().portal().requests())
      macs.push_back(request.param("usrmac"));
    return macs;
  }

  // A check on a thread of its own, for what happens while it runs.
  std::future<CheckSummary> checkInBackground() {
    return std::async(std::launch::async, [this] { return checkDeviceAuthStatus(agent()); });
  }

  // Runs `work` on another thread and tells whether it ended within kWait:
  // whether it got through while the sweep's requests are under way.
  bool endsPromptly(std::function<void()> work) {
    std::future<void> done = std::async(std::launch::async, std::move(work));
    return done.wait_for(kWait) == std::future_status::ready;
  }
};

TEST_F(PortalSweepTest, AtMostTheConcurrencyInFlightStartedAndLoggedInKeyOrder) {
  constexpr int kDevices = 10;
  for (std::size_t concurrency : {1u, 3u, 8u}) {
    SCOPED_TRACE(concurrency);
    const std::size_t before = site().portal().requestCount();
    withConcurrency(concurrency);
    onlineDevices(kDevices);
    site().router().setSessions({});  // the portal's answers authenticated them last time
    site().portal().setNeverAnswer(true);
    std::vector<std::string> lines = stderrLinesOf([&] {
      std::future<CheckSummary> check = checkInBackground();
      // With every slot taken by a held request no further one can start.
      EXPECT_TRUE(site().portal().waitForHeld(concurrency, kWait));
      const std::vector<std::string> requested = requestedMacs();
      std::vector<std::string> held(requested.begin() + long(before), requested.end());
      std::vector<std::string> lowest;
      for (std::size_t n = 1; n <= concurrency; ++n) lowest.push_back(macNumber(int(n)));
      // Started in key order; over several connections they may arrive in another.
      EXPECT_THAT(held, UnorderedElementsAreArray(lowest));
      site().portal().setNeverAnswer(false);
      ASSERT_EQ(check.wait_for(kWait), std::future_status::ready);
      CheckSummary summary = check.get();
      EXPECT_EQ(summary.requestsSent, std::size_t(kDevices));
      EXPECT_EQ(summary.requestsFailed, 0u);
      EXPECT_EQ(summary.authenticated, std::size_t(kDevices));
    });
    std::vector<std::string> expected;
    for (int n = 1; n <= kDevices; ++n)
      expected.push_back(
          authLine("user-" + std::to_string(n), macNumber(n), "10.0.0." + std::to_string(n)));
    expected.push_back(kDone);
    EXPECT_THAT(lines, ElementsAreArray(expected));
    EXPECT_EQ(site().portal().requestCount() - before, std::size_t(kDevices));
    EXPECT_LE(site().portal().mostInFlight(), concurrency);
    for (int n = 1; n <= kDevices; ++n) EXPECT_TRUE(device(macNumber(n))->Auth);
  }
  // One at a time stayed one at a time; more were used when allowed.
  EXPECT_EQ(site().portal().mostInFlight(), 8u);
}

// While alice's request is held at the portal: an event stores alice's
// device afresh, one kicks bob's, one stores carol's afresh. Each is handled
// at once; bob and carol get no request, and alice keeps the flags her event
// gave her.
TEST_F(PortalSweepTest, EventsMidSweepAreHandledAtOnce) {
  withConcurrency(1);
  const std::string expiry = sim::expiryText(1h);
  const std::string a = macNumber(1), b = macNumber(2), c = macNumber(3);
  storeDevice(a, "alice");
  storeDevice(b, "bob");
  storeDevice(c, "carol");
  site().router().setOnlineDevices({{a, "10.0.0.1", ""}, {b, "10.0.0.2", ""}, {c, "10.0.0.3", ""}});
  site().portal().setNeverAnswer(true);

  std::vector<std::string> lines = stderrLinesOf([&] {
    std::future<CheckSummary> check = checkInBackground();
    ASSERT_TRUE(site().portal().waitForHeld(1, kWait));
    EXPECT_TRUE(endsPromptly([&] {
      messagePubHandler(
          agent(), R"({"name":"alice","mac":[")" + a + R"("],"expired_at":")" + expiry + R"("})");
      messagePubHandler(agent(), R"({"name":"bob","mac":[]})");
      messagePubHandler(
          agent(), R"({"name":"carol","mac":")" + c + R"(","expired_at":")" + expiry + R"("})");
    }));
    EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);  // still sweeping
    site().portal().setNeverAnswer(false);
    ASSERT_EQ(check.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(check.get().requestsSent, 1u);
  });

  EXPECT_THAT(requestedMacs(), ElementsAre(a));
  std::vector<std::string> logged;
  for (const std::string& line : lines)
    if (!line.starts_with("[mqtt][200]received msg:")) logged.push_back(line);
  EXPECT_THAT(logged, ElementsAre("[local][200]Kick User: bob, Mac: " + b,
                                  authLine("alice", a, "10.0.0.1"), kDone));
  EXPECT_EQ(site().router().callsTo("ppp_online/kick").size(), 0u);  // bob had no session
  EXPECT_FALSE(device(b));
  for (const std::string& mac : {a, c}) {
    SCOPED_TRACE(mac);
    Device stored = *device(mac);
    EXPECT_FALSE(stored.Online);
    EXPECT_FALSE(stored.Auth);
    EXPECT_EQ(stored.IP, "");
  }
}

// A sync while alice's request is held stores both devices afresh: bob's
// is not sent, and neither is marked.
TEST_F(PortalSweepTest, SyncMidSweepStoresAfreshAndWins) {
  withConcurrency(1);
  const std::string a = macNumber(1), b = macNumber(2);
  storeDevice(a, "alice");
  storeDevice(b, "bob");
  const std::string expiry = sim::expiryText(2h);
  site().cloud().setClients({{"alice", "pw", expiry, {a}}, {"bob", "pw", expiry, {b}}});
  site().router().setOnlineDevices({{a, "10.0.0.1", ""}, {b, "10.0.0.2", ""}});
  site().portal().setNeverAnswer(true);

  std::future<CheckSummary> check = checkInBackground();
  ASSERT_TRUE(site().portal().waitForHeld(1, kWait));
  EXPECT_TRUE(endsPromptly([&] { syncNasClients(agent()); }));
  site().portal().setNeverAnswer(false);
  ASSERT_EQ(check.wait_for(kWait), std::future_status::ready);
  CheckSummary summary = check.get();

  EXPECT_THAT(requestedMacs(), ElementsAre(a));
  EXPECT_EQ(summary.requestsSent, 1u);
  for (const std::string& mac : {a, b}) {
    SCOPED_TRACE(mac);
    Device stored = *device(mac);
    EXPECT_FALSE(stored.Online);
    EXPECT_FALSE(stored.Auth);
    EXPECT_EQ(stored.ExpiredAt, expiry);
  }
}

// A portal nobody listens on: after three failures in a row the check sends
// no more; the devices not sent keep Auth false and the next check, with
// the portal back, sends them.
TEST_F(PortalSweepTest, DeadPortalEndsTheSweepAndTheNextCheckSendsTheRest) {
  constexpr int kDevices = 10;
  const std::string portal = agent().config.portal_url;
  reconfigure([](Config& config) {
    config.portal_url = "https://127.0.0.1:1";  // closed
    config.portal_concurrency = 2;
  });
  onlineDevices(kDevices);

  CheckSummary summary;
  std::vector<std::string> lines = stderrLinesOf([&] { summary = checkDeviceAuthStatus(agent()); });
  ASSERT_EQ(lines.size(), 5u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(lines[n - 1],
              authLine("user-" + std::to_string(n), macNumber(n), "10.0.0." + std::to_string(n)));
  EXPECT_THAT(lines[3], StartsWith("portal given up for this check: 3 requests in a row failed ("));
  EXPECT_THAT(lines[3], HasSubstr("127.0.0.1"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("); 7 devices left for the next check"));
  EXPECT_EQ(lines[4], kDone);
  EXPECT_EQ(summary.requestsSent, 3u);
  EXPECT_EQ(summary.requestsFailed, 3u);
  EXPECT_EQ(summary.devicesLeft, 7u);
  for (int n = 1; n <= kDevices; ++n) EXPECT_EQ(device(macNumber(n))->Auth, n <= 3) << n;

  reconfigure([&](Config& config) { config.portal_url = portal; });
  summary = checkDeviceAuthStatus(agent());
  EXPECT_EQ(summary.requestsSent, std::size_t(kDevices));
  EXPECT_EQ(summary.devicesLeft, 0u);
  std::vector<std::string> expected;
  for (int n = 1; n <= kDevices; ++n) expected.push_back(macNumber(n));
  EXPECT_THAT(requestedMacs(), UnorderedElementsAreArray(expected));
}

// A portal whose certificate is refused (here: reached by a name it does not
// carry): one line names the portal and the cause, once a check however many
// requests meet it, and each refusal is counted.
TEST_F(PortalSweepTest, RefusedPortalCertificateIsToldOnceACheckAndCounted) {
  const std::string port = std::to_string(site().portal().port());
  reconfigure([&](Config& config) {
    // 0.0.0.0 reaches the loopback portal, whose certificate does not name it.
    config.portal_url = "https://0.0.0.0:" + port;
    config.portal_concurrency = 1;
  });
  onlineDevices(5);

  std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  const std::string refused = "certificate of the portal (0.0.0.0:" + port +
                              ") refused: wrong name (SSL: no alternative certificate subject "
                              "name matches target host name '0.0.0.0')";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(agent().stats.tlsFailures(TlsPeer::kPortal, CertificateRefusalReason::kWrongName), 3u);
  EXPECT_EQ(agent().stats.tlsFailures(TlsPeer::kRouter, CertificateRefusalReason::kWrongName), 0u);
  EXPECT_TRUE(site().portal().requests().empty());

  lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1) << ::testing::PrintToString(lines);
}

// A portal closes the connections it kept open once they have been idle for
// a while (the simulated one after 2 s); the next check must not lose the
// requests it sends on them first.
TEST_F(PortalSweepTest, ConnectionsThePortalClosedMeanwhileLoseNoRequest) {
  constexpr int kDevices = 8;
  withConcurrency(kDevices);
  onlineDevices(kDevices);
  CheckSummary summary = checkDeviceAuthStatus(agent());
  ASSERT_EQ(summary.requestsSent, std::size_t(kDevices));
  ASSERT_EQ(site().portal().requestCount(), std::size_t(kDevices));

  // Not a synchronisation: the portal's idle time-out is what is tested.
  std::this_thread::sleep_for(3s);
  site().router().setSessions({});
  summary = checkDeviceAuthStatus(agent());
  EXPECT_EQ(summary.requestsSent, std::size_t(kDevices));
  EXPECT_EQ(summary.requestsFailed, 0u);
  EXPECT_TRUE(site().portal().waitForRequests(2 * kDevices, kWait));
  EXPECT_EQ(site().portal().requestCount(), std::size_t(2 * kDevices));
}

// The count is of failures in a row: two, then answers, end nothing.
TEST_F(PortalSweepTest, OnlyThreeFailuresInARowEndTheSweep) {
  withConcurrency(1);
  onlineDevices(6);
  struct Case {
    int failing;  // the first requests, sent on to a closed port
    std::size_t sent;
    std::size_t lines;  // Auth User lines, the give-up line, the completion line
  } cases[] = {{2, 6, 7}, {3, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    site().router().setSessions({});
    site().portal().redirectNext(307, "https://127.0.0.1:1/webradius", c.failing);
    CheckSummary summary;
    std::vector<std::string> lines =
        stderrLinesOf([&] { summary = checkDeviceAuthStatus(agent()); });
    EXPECT_EQ(lines.size(), c.lines);
    EXPECT_EQ(summary.requestsSent, c.sent);
    EXPECT_EQ(summary.requestsFailed, std::size_t(c.failing));
    EXPECT_EQ(summary.devicesLeft, 6 - c.sent);
  }
}

}  // namespace
}  // namespace nas
