// The built agent under a service manager's watchdog (a fake NOTIFY_SOCKET,
// WATCHDOG_USEC set): WATCHDOG=1 comes at half the interval, goes on through
// a broker outage, and goes on while an event's kick waits on a router that
// never answers (the kick holds no table: the agent is waiting, not stuck).
// That a table held too long stops the pings is progress_watch_test's.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/notify_socket.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
// The interval asked for: a ping every second.
constexpr auto kInterval = 2s;
// Longer than two pings apart: a ping that has not come by then has stopped.
constexpr auto kPingsStopped = 3s;
const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";

bool isPing(const std::string& datagram) { return datagram == "WATCHDOG=1"; }

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.cloud().setClients({{"alice", "alice-pw-3", sim::expiryText(24h), {kA1, kA2}}});
    site_.router().setOnlineDevices({{kA1, "192.168.10.21", "alice-phone"}});
  }

  void TearDown() override {
    if (!agent_) return;
    nas::testing::expectNoSecretsLogged(*agent_, site_, {{"client password", "alice-pw-3"}});
    if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  void start() {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "";
    env["NOTIFY_SOCKET"] = notify_.path();
    env["WATCHDOG_USEC"] = std::to_string(std::chrono::microseconds(kInterval).count());
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  }

  // The index of the next ping after the one at `after`, if it comes in time.
  std::optional<std::size_t> nextPing(std::size_t after, std::chrono::milliseconds within) {
    return notify_.waitFor(isPing, within, after + 1);
  }

  // Waits for `count` pings after `after`, each within kPingsStopped of the
  // one before; the index of the last.
  std::optional<std::size_t> pingsKeepComing(std::size_t after, int count) {
    std::optional<std::size_t> at = after;
    for (int i = 0; i < count && at; ++i) at = nextPing(*at, kPingsStopped);
    return at;
  }

  std::size_t lastIndex() const { return notify_.datagrams().size() - 1; }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  nas::testing::NotifySocket notify_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(WatchdogTest, PingsComeAtHalfTheIntervalAndABrokerOutageDoesNotStopThem) {
  start();
  const auto first = notify_.waitFor(isPing, kWait);
  ASSERT_TRUE(first);
  const auto third = pingsKeepComing(*first, 2);
  ASSERT_TRUE(third) << "pings stopped while the agent idled";

  broker_.stop();
  ASSERT_TRUE(agent_->waitForLine("[mqtt][500]Connect lost: ", kWait));
  EXPECT_TRUE(pingsKeepComing(lastIndex(), 3)) << "the broker outage stopped the pings";
}

TEST_F(WatchdogTest, PingsGoOnWhileAnEventsKickWaitsOnTheRouter) {
  start();
  ASSERT_TRUE(notify_.waitFor(isPing, kWait));

  // alice drops a1; its session search meets a router that takes the
  // request and never answers. The event's transaction has ended already.
  site_.router().setNeverAnswer("ppp_online/show", true);
  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                              R"({"name":"alice","mac":[")" + kA2 + R"("]})"));
  ASSERT_TRUE(site_.router().waitForHeld(1, kWait));
  EXPECT_TRUE(pingsKeepComing(lastIndex(), 3)) << "a kick waiting on the router stopped the pings";

  site_.router().setNeverAnswer("ppp_online/show", false);
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: alice, Mac: " + kA1), kWait));
  EXPECT_TRUE(nextPing(lastIndex(), kWait));
  EXPECT_TRUE(agent_->running());
}

}  // namespace
