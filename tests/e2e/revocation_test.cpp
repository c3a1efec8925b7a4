// Revocations end to end, the built agent against the simulated site over
// HTTPS and a real mosquitto: the event is acknowledged only once its kicks
// have ended (made outside the device table); a router that accepts calls
// and never answers ends an event's kicks early, and the next check kicks
// what was left once it answers again; and NAS_ROUTER_CONCURRENCY values
// that are no number of MACs end start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/agentctl.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 30s;
// A call is given up after 30 s; the wait leaves room for a slow machine.
constexpr auto kCallGivesUp = 45s;
// The next check starts at second 0 of the next minute.
constexpr auto kNextCheck = 75s;

std::string macNumber(int n) {
  char text[24];
  std::snprintf(text, sizeof text, "02:00:00:00:00:%02x", n);
  return text;
}

class RevocationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> macs;
    std::vector<sim::AuthSession> sessions;
    for (int n = 1; n <= 7; ++n) {
      macs.push_back(macNumber(n));
      sessions.push_back({0, macNumber(n), "alice", "192.168.10." + std::to_string(20 + n)});
    }
    site_.cloud().setClients({{"alice", "alice-pw-77", sim::expiryText(24h), macs}});
    site_.router().setSessions(sessions);
  }

  void TearDown() override {
    if (agent_ && HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  std::map<std::string, std::string> environment(const std::string& interval) {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = interval;
    env["NAS_CONTROL_SOCKET"] = socket_;
    return env;
  }

  void startSubscribed(std::map<std::string, std::string> env) {
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  json askJson(const std::string& command) {
    nas::testing::CapturedRun run = nas::testing::agentctlAt(socket_, {"--json", command});
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out, nullptr, false);
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  nas::testing::TempDir dir_{"nas-revocation-"};
  const std::string socket_ = dir_.file("control.sock");
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

// The broker gets the event's PUBACK only once its kicks have ended, as
// before; meanwhile the table is free.
TEST_F(RevocationEndToEndTest, TheEventIsAcknowledgedOnlyOnceItsKicksHaveEnded) {
  startSubscribed(environment(""));
  site_.router().setNeverAnswer("ppp_online/kick", true);
  const std::string acknowledged = "Received PUBACK from " + site_.options().identifier;
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"alice","mac":[")" + macNumber(2) + R"("]})"));
  ASSERT_TRUE(site_.router().waitForHeld(1, kWait));

  const json status = askJson("status");
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status.at("table").at("held_by").is_null());
  EXPECT_EQ(status.at("devices").at("total"), 1);
  EXPECT_FALSE(broker_.waitForLog(acknowledged, 1500ms));

  site_.router().setNeverAnswer("ppp_online/kick", false);
  ASSERT_TRUE(broker_.waitForLog(acknowledged, kWait));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 6, kWait));
  EXPECT_TRUE(
      nas::testing::eventually([&] { return site_.router().sessions().size() == 1; }, kWait));
}

// Four MACs in flight at a router that never answers: all four time out
// together, so the event's kicks end after one time limit with one line;
// the MACs are pending, and the first check after the router answers again
// kicks them.
TEST_F(RevocationEndToEndTest, ADeadRouterEndsTheKicksAndTheNextCheckMakesThem) {
  auto env = environment("1");
  env["NAS_ROUTER_CONCURRENCY"] = "4";
  startSubscribed(env);
  site_.router().setNeverAnswer("ppp_online/show", true);
  const std::size_t from = agent_->lines().size();
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"alice","mac":[]})"));

  const auto givenUp = agent_->waitForLineIndex(
      [](const std::string& line) {
        return line.starts_with("router given up for this event's kicks: ");
      },
      kCallGivesUp, from);
  ASSERT_TRUE(givenUp);
  const std::string line = agent_->lines()[*givenUp];
  EXPECT_TRUE(line.ends_with("); 7 MACs left pending")) << line;
  EXPECT_NE(line.find(" calls in a row failed ("), std::string::npos) << line;
  const auto lines = agent_->lines();
  std::size_t kickLines = 0;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (nas::testing::logMessage(lines[i]).value_or("").starts_with(
            "[local][200]Kick User: alice, Mac: "))
      ++kickLines;
  EXPECT_EQ(kickLines, 4u);
  EXPECT_EQ(site_.router().callsTo("ppp_online/kick").size(), 0u);
  json kicks = askJson("kicks");
  ASSERT_TRUE(kicks.is_object());
  EXPECT_EQ(kicks.at("kicks").size(), 7u);

  site_.router().setNeverAnswer("ppp_online/show", false);
  EXPECT_TRUE(
      nas::testing::eventually([&] { return site_.router().sessions().empty(); }, 2 * kNextCheck));
  EXPECT_TRUE(
      nas::testing::eventually([&] { return askJson("kicks").at("kicks").empty(); }, kWait));
  EXPECT_TRUE(agent_->running());
}

TEST(RouterConcurrencyTest, ValuesThatAreNoNumberOfMacsEndStartUp) {
  sim::Site site;
  for (const std::string value : {"0", "17", "four", "-1", "2.5", " 4"}) {
    SCOPED_TRACE(value);
    auto env = site.agentEnvironment();
    env["NAS_ROUTER_CONCURRENCY"] = value;
    nas::testing::AgentProcess agent(env);
    EXPECT_EQ(agent.waitForExit(kWait), 1);
    ASSERT_TRUE(agent.waitForOutputEnd(kWait));
    EXPECT_EQ(agent.lines(),
              std::vector<std::string>{
                  "NAS_ROUTER_CONCURRENCY is not a number of MACs kicked at once (1 to 16): \"" +
                  value + "\""});
  }
  EXPECT_TRUE(site.cloud().requests().empty());
}

}  // namespace
