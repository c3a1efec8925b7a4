// Two things an operator does beside a live site, run against the simulated
// site and a real broker: a dry run (NAS_DRY_RUN=1: every kick call and
// portal request is written as a "dry run: would ..." line instead of being
// made, the log's own entries unchanged) and the orderly stop on SIGTERM or
// SIGINT (a kick under way finishes, DISCONNECT reaches the broker, the
// control socket goes, exit 0 within 10 s; a second signal ends it at once).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;

const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kB1 = "02:00:00:00:00:b1";
const std::string kAlicePassword = "alice-pw-4471";
const std::string kBobPassword = "bob-pw-0815";

bool exists(const std::string& path) {
  struct stat found {};
  return lstat(path.c_str(), &found) == 0;
}

class DryRunAndStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    expiry_ = sim::expiryText(24h);
    site_.cloud().setClients(
        {{"alice", kAlicePassword, expiry_, {kA1, kA2}}, {"bob", kBobPassword, expiry_, {kB1}}});
    site_.router().setOnlineDevices({{kA1, "192.168.10.21", "alice-phone"},
                                     {kA2, "192.168.10.22", "alice-tablet"},
                                     {kB1, "192.168.10.31", "bob-laptop"}});
    // a2 is in at the portal already; a1 and b1 are not.
    site_.router().setSessions({{501, kA2, "alice", "192.168.10.22"}});
    socket_ = broker_.dir().path() + "/control.sock";
  }

  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(
          *agent_, site_, {{"client password", kAlicePassword}, {"client password", kBobPassword}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  std::map<std::string, std::string> environment() const {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "";  // only the start-up check
    env["NAS_CONTROL_SOCKET"] = socket_;
    return env;
  }

  void start(const std::map<std::string, std::string>& env) {
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  }

  void startSubscribed(const std::map<std::string, std::string>& env) {
    start(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  }

  // alice keeps a1 and drops a2.
  void publishAliceDropsA2() {
    ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                                R"({"name":"alice","mac":[")" + kA1 + R"("],"password":")" +
                                    kAlicePassword + R"(","expired_at":")" + expiry_ + R"("})"));
  }

  bool brokerSawDisconnect() const {
    return broker_.waitForLog("Received DISCONNECT from " + site_.options().identifier, 5s);
  }

  std::string expiry_;
  std::string socket_;
  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(DryRunAndStopTest, DryRunWritesWhatItWouldDoAndKicksAndAuthenticatesNobody) {
  auto env = environment();
  env["NAS_DRY_RUN"] = "1";
  startSubscribed(env);
  publishAliceDropsA2();
  ASSERT_TRUE(agent_->waitForLine("dry run: would kick session 501 for MAC " + kA2, kWait));

  const std::vector<std::string> plain = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : agent_->lines())
      if (!nas::testing::logMessage(line)) lines.push_back(line);
    return lines;
  }();
  EXPECT_EQ(
      plain,
      (std::vector<std::string>{
          nas::testing::kClearTextRouterLine, nas::testing::kNoPeriodicCheckLine,
          "dry run: would authenticate alice, Mac: " + kA1 + ", IP: 192.168.10.21 at the portal",
          "dry run: would authenticate bob, Mac: " + kB1 + ", IP: 192.168.10.31 at the portal",
          "dry run: would kick session 501 for MAC " + kA2}));
  // The log keeps its entries.
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[local][200]Auth User: alice, Mac: " +
                                                            kA1 + ", IP: 192.168.10.21"),
            1u);
  EXPECT_EQ(
      nas::testing::countEntries(agent_->lines(), "[local][200]Kick User: alice, Mac: " + kA2), 1u);
  // The search for a2's sessions is made; the kick and the portal are not.
  EXPECT_EQ(site_.router().callsTo("ppp_online/kick").size(), 0u);
  EXPECT_EQ(site_.portal().requestCount(), 0u);
  EXPECT_TRUE(site_.router().hasSessionFor(kA2));
}

TEST_F(DryRunAndStopTest, SigtermDuringAnEventLetsTheKickFinishAndDisconnects) {
  site_.router().setDelay("ppp_online/kick", 2s);
  startSubscribed(environment());
  ASSERT_TRUE(exists(socket_));
  publishAliceDropsA2();
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));  // under way
  const auto signalled = Clock::now();
  agent_->signal(SIGTERM);
  const std::optional<int> status = agent_->waitForExit(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_GE(Clock::now() - signalled, 1s);  // it waited for the kick
  EXPECT_EQ(site_.router().callsTo("ppp_online/kick").size(), 1u);
  EXPECT_FALSE(site_.router().hasSessionFor(kA2));
  EXPECT_TRUE(brokerSawDisconnect());
  EXPECT_FALSE(exists(socket_));
  for (const std::string& line : agent_->lines())
    EXPECT_EQ(line.find("Connect lost"), std::string::npos) << line;
}

TEST_F(DryRunAndStopTest, SigintDuringTheStartUpCheckStopsAtOnce) {
  site_.portal().setDelay(25s);
  start(environment());
  // The check waits on the portal.
  const auto until = Clock::now() + kWait;
  while (site_.portal().inFlight() == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GT(site_.portal().inFlight(), 0u);
  ASSERT_TRUE(exists(socket_));
  agent_->signal(SIGINT);
  const std::optional<int> status = agent_->waitForExit(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGINT";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(exists(socket_));
  EXPECT_TRUE(
      agent_->waitForLine("stop: SIGINT received, stopping (a second signal ends the "
                          "agent at once)",
                          1s));
}

TEST_F(DryRunAndStopTest, AKickThatOutlastsTheGraceIsLeftAndTheStopStillEndsInTime) {
  site_.router().setDelay("ppp_online/kick", 15s);
  startSubscribed(environment());
  publishAliceDropsA2();
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));
  agent_->signal(SIGTERM);
  const std::optional<int> status = agent_->waitForExit(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(brokerSawDisconnect());
  EXPECT_TRUE(agent_->waitForLine("stop: a kick still under way after 5 s is left unfinished", 1s));
}

TEST_F(DryRunAndStopTest, ASecondSignalEndsTheAgentAtOnce) {
  site_.router().setDelay("ppp_online/kick", 15s);
  startSubscribed(environment());
  publishAliceDropsA2();
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));
  agent_->signal(SIGTERM);
  ASSERT_TRUE(agent_->waitForLine(
      "stop: SIGTERM received, stopping (a second signal ends the agent at once)", kWait));
  const auto signalled = Clock::now();
  agent_->signal(SIGTERM);
  const std::optional<int> status = agent_->waitForExit(3s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);  // killed by it, as a service manager counts a clean end
  EXPECT_LT(Clock::now() - signalled, 3s);
}

}  // namespace
