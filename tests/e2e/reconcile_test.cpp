// Keeping in step end to end, the built agent against the simulated site
// over HTTPS and a real mosquitto: a device the cloud dropped while the
// broker was away comes with the catch-up sync after the broker is back;
// with NAS_RECONCILE=kick the next check reports and kicks it (never the
// session of a MAC the agent never held), and an empty list is held by the
// brake.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
// The catch-up sync comes at most once a minute, the next check at second
// 0 of the next minute.
constexpr auto kNextCheck = 150s;

std::string macNumber(int n) {
  char text[24];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02x", n);
  return text;
}

class ReconcileEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<sim::AuthSession> sessions;
    for (int n = 1; n <= 30; ++n) {
      macs_.push_back(macNumber(n));
      sessions.push_back({0, macNumber(n), "alice", "192.168.10." + std::to_string(20 + n)});
    }
    sessions.push_back({0, "02:00:00:00:ee:ee", "someone", "192.168.10.250"});
    site_.cloud().setClients({{"alice", "alice-pw-77", sim::expiryText(24h), macs_}});
    site_.router().setSessions(sessions);
  }

  void TearDown() override {
    if (agent_ && HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  void start(const std::string& mode) {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "1";
    env["NAS_RECONCILE"] = mode;
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(agent_->waitForLine(
        nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kWait));
  }

  // The broker goes away, the cloud's list changes meanwhile, the broker
  // comes back: the catch-up sync brings the list.
  void listChangesWhileTheBrokerIsAway(std::vector<std::string> macs) {
    broker_.stop();
    ASSERT_TRUE(agent_->waitForLine(
        [](const std::string& line) {
          return nas::testing::logMessage(line).value_or("").starts_with(
              "[mqtt][500]Connect lost: ");
        },
        kWait));
    site_.cloud().setClients({{"alice", "alice-pw-77", sim::expiryText(24h), std::move(macs)}});
    broker_.restart();
  }

  bool sessionListed(const std::string& mac) const {
    for (const sim::AuthSession& session : site_.router().sessions())
      if (session.mac == mac) return true;
    return false;
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::vector<std::string> macs_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(ReconcileEndToEndTest, ADeviceDroppedWithoutItsEventIsReportedAndKickedAtTheNextCheck) {
  start("kick");
  std::vector<std::string> kept(macs_.begin() + 1, macs_.end());
  listChangesWhileTheBrokerIsAway(kept);
  const std::string line =
      "router sessions without a record: 1 revoked (1 by sync, 0 by event, 0 by expiry), 1 "
      "unknown, 0 held by the brake";
  ASSERT_TRUE(agent_->waitForLine(line, kNextCheck));
  EXPECT_TRUE(nas::testing::eventually([&] { return !sessionListed(macNumber(1)); }, kWait));
  // The session the agent never held stays; so do the others.
  EXPECT_TRUE(sessionListed("02:00:00:00:ee:ee"));
  EXPECT_TRUE(sessionListed(macNumber(2)));
  EXPECT_TRUE(agent_->running());
}

TEST_F(ReconcileEndToEndTest, AnEmptyListIsHeldAndNothingIsKicked) {
  start("report");
  listChangesWhileTheBrokerIsAway({});
  const auto held = agent_->waitForLineIndex(
      [](const std::string& line) { return line.starts_with("revocations held: 30 MACs"); },
      kNextCheck);
  ASSERT_TRUE(held);
  EXPECT_EQ(agent_->lines()[*held],
            "revocations held: 30 MACs dropped by a sync (the client list held no device at all) "
            "are not revoked until a later sync lacks them too");
  ASSERT_TRUE(agent_->waitForLine(
      "router sessions without a record: 0 revoked (0 by sync, 0 by event, 0 by expiry), 1 "
      "unknown, 30 held by the brake",
      kNextCheck));
  EXPECT_EQ(site_.router().sessions().size(), 31u);
}

TEST(ReconcileSettingsTest, ValuesThatAreNoModeEndStartUp) {
  sim::Site site;
  struct Case {
    const char* variable;
    const char* value;
    std::string line;
  } cases[] = {
      {"NAS_RECONCILE", "yes", "NAS_RECONCILE is not off, report or kick: \"yes\""},
      {"NAS_RECONCILE_MAX_DROP", "0",
       "NAS_RECONCILE_MAX_DROP is not a percentage (1 to 100): \"0\""},
      {"NAS_RECONCILE_MAX_KICKS", "many",
       "NAS_RECONCILE_MAX_KICKS is not a number of kicks (1 to 100000): \"many\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    auto env = site.agentEnvironment();
    env[c.variable] = c.value;
    nas::testing::AgentProcess agent(env);
    EXPECT_EQ(agent.waitForExit(kWait), 1);
    ASSERT_TRUE(agent.waitForOutputEnd(kWait));
    EXPECT_EQ(agent.lines(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(site.cloud().requests().empty());
}

}  // namespace
