// Faults of the router, end to end: a router that accepts a call and never
// answers it, during a kick (while the event handler holds the table) and
// during a scheduled check; and a router that answers "session expired"
// (10014) for ever, however often the agent logs in again. Every call must
// give up within its limit, the table must be released, and the agent must
// go on: later events handled, later checks run.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
// A call is given up after 30 s; the wait leaves room for a slow machine.
constexpr auto kCallGivesUp = 45s;
// The next check starts at second 0 of the next minute.
constexpr auto kNextCheck = 75s;

const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kA3 = "02:00:00:00:00:a3";
const std::string kB1 = "02:00:00:00:00:b1";
const std::string kAlicePassword = "alice-pw-3307";
const std::string kBobPassword = "bob-pw-8812";

class RouterFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string expiry = sim::expiryText(24h);
    site_.cloud().setClients(
        {{"alice", kAlicePassword, expiry, {kA1, kA2, kA3}}, {"bob", kBobPassword, expiry, {kB1}}});
    site_.router().setOnlineDevices({{kA1, "192.168.10.21", "a1"},
                                     {kA2, "192.168.10.22", "a2"},
                                     {kA3, "192.168.10.23", "a3"},
                                     {kB1, "192.168.10.31", "b1"}});
    // Everyone already authenticated: the checks make no portal requests.
    site_.router().setSessions({{601, kA1, "alice", "192.168.10.21"},
                                {602, kA2, "alice", "192.168.10.22"},
                                {603, kA3, "alice", "192.168.10.23"},
                                {701, kB1, "bob", "192.168.10.31"}});
  }

  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(
          *agent_, site_, {{"client password", kAlicePassword}, {"client password", kBobPassword}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  void startSubscribed(const std::string& interval) {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = interval;
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  // Lookups the kicks made for `mac` (ppp_online/show with it as keyword).
  std::size_t lookupsFor(const std::string& mac) const {
    std::size_t count = 0;
    for (const auto& call : site_.router().callsTo("ppp_online/show"))
      if (call.param.is_object() && call.param.value("KEYWORDS", "") == mac) ++count;
    return count;
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

// The kick's lookup is made while the handler holds the table. Unanswered,
// it gives up within its limit and is tried once more; the table is free
// again afterwards and the next event is handled.
TEST_F(RouterFaultsTest, KickLookupNeverAnsweredGivesUpAndReleasesTheTable) {
  startSubscribed("");
  site_.router().setNeverAnswer("ppp_online/show", true);

  ASSERT_TRUE(
      broker_.publish(topic(), R"({"name":"alice","mac":[")" + kA1 + R"(",")" + kA2 + R"("]})"));
  ASSERT_TRUE(site_.router().waitForHeld(1, kWait));
  const std::size_t heldAt = agent_->lines().size();
  // Queued behind the held one: one handler at a time.
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"bob","mac":[]})"));

  // The transport failure is a plain line of its own, then the lookup's.
  const auto failure = agent_->waitForLineIndex(nas::testing::plainLine(), kCallGivesUp, heldAt);
  ASSERT_TRUE(failure);
  site_.router().setNeverAnswer("ppp_online/show", false);
  const std::string searchFailed = "session search for MAC " + kA3 + " failed (";
  ASSERT_TRUE(agent_->waitForLine(
      [&](const std::string& line) {
        return line.starts_with(searchFailed) && line.ends_with(", trying once more");
      },
      kWait, *failure));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: bob, Mac: " + kB1), kWait));
  // a3's session, found by the second lookup, and bob's
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 2, kWait));

  // What the table holds for alice now: a1 and a2, not a3.
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"alice","mac":[]})"));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 4, kWait));
  // Each entry is written before its kick call, but read from the agent's
  // standard error on a thread of its own: wait for them.
  for (const std::string& mac : {kA1, kA2})
    EXPECT_TRUE(agent_->waitForLine(
        nas::testing::logEntryIs("[local][200]Kick User: alice, Mac: " + mac), kWait));
  const auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: alice, Mac: " + kA3), 1u);
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: alice, Mac: " + kA1), 1u);
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: alice, Mac: " + kA2), 1u);
  EXPECT_EQ(lookupsFor(kA3), 2u);
  EXPECT_FALSE(site_.router().hasSessionFor(kA3));
  EXPECT_FALSE(site_.router().hasSessionFor(kA1));
  EXPECT_FALSE(site_.router().hasSessionFor(kB1));
  EXPECT_TRUE(agent_->running());
}

// A scheduled check whose online-devices call is never answered gives up
// within the limit and completes; events are handled meanwhile (the call
// holds no table), and the check after it runs as usual.
TEST_F(RouterFaultsTest, CheckCallNeverAnsweredGivesUpAndTheNextCheckRuns) {
  startSubscribed("1");
  site_.router().setNeverAnswer("monitor_lanip/show", true);
  const auto completion = nas::testing::logEntryIs("[local][200]Complete Check Auth Status");

  ASSERT_TRUE(site_.router().waitForHeld(1, kNextCheck));
  const std::size_t heldAt = agent_->lines().size();
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"bob","mac":[]})"));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));

  const auto givenUp = agent_->waitForLineIndex(nas::testing::plainLine(), kCallGivesUp, heldAt);
  ASSERT_TRUE(givenUp);
  ASSERT_TRUE(agent_->waitForLine(completion, kWait, *givenUp + 1));
  site_.router().setNeverAnswer("monitor_lanip/show", false);

  const std::size_t callsBefore = site_.router().callsTo("monitor_lanip/show").size();
  const std::size_t linesBefore = agent_->lines().size();
  ASSERT_TRUE(site_.router().waitForCallsTo("monitor_lanip/show", callsBefore + 1, kNextCheck));
  ASSERT_TRUE(agent_->waitForLine(completion, kWait, linesBefore));
  // The start-up login served every call: no call failure looked like an
  // expired key.
  EXPECT_EQ(site_.router().loginCount(), 1u);
  EXPECT_TRUE(agent_->running());
}

// 10014 whatever the key: each call is made four times in all (three fresh
// logins, three retry lines), then given up with a plain notice; the agent
// goes on, and works normally once the router does.
TEST_F(RouterFaultsTest, SessionExpiredForEverGivesUpAfterFourAttempts) {
  startSubscribed("");
  ASSERT_EQ(site_.router().loginCount(), 1u);
  site_.router().setAlwaysExpired(true);
  const std::string retry = "[local][401]Web Login Token Expired, Retry";
  const std::string givenUp =
      "router: session key still expired after 4 logins; ppp_online show call given up";

  ASSERT_TRUE(
      broker_.publish(topic(), R"({"name":"alice","mac":[")" + kA1 + R"(",")" + kA2 + R"("]})"));
  ASSERT_TRUE(agent_->waitForLine(givenUp, kWait));
  auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, retry), 3u);
  EXPECT_EQ(lookupsFor(kA3), 4u);
  EXPECT_EQ(site_.router().loginCount(), 4u);

  // The next call starts without a key: it logs in first, then the same.
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"bob","mac":[]})"));
  ASSERT_TRUE(nas::testing::waitForMatches(
      *agent_, [&](const std::string& line) { return line == givenUp; }, 2, kWait));
  lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, retry), 6u);
  EXPECT_EQ(lookupsFor(kB1), 4u);
  EXPECT_EQ(site_.router().loginCount(), 8u);
  EXPECT_EQ(site_.router().callsTo("ppp_online/kick").size(), 0u);

  site_.router().setAlwaysExpired(false);
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"alice","mac":[]})"));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 2, kWait));
  lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, retry), 6u);
  EXPECT_EQ(site_.router().loginCount(), 9u);
  EXPECT_TRUE(agent_->running());
}

}  // namespace
