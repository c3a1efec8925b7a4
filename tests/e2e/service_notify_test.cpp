// The built agent under a service manager: with NOTIFY_SOCKET set it reports
// the outcome of the start-up check as a STATUS line and READY=1 once the
// subscription has been answered, on a datagram socket of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/scripted_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

auto startsWith(std::string prefix) {
  return
      [prefix = std::move(prefix)](const std::string& text) { return text.rfind(prefix, 0) == 0; };
}

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string expiry = sim::expiryText(24h);
    site_.cloud().setClients({
        {"alice",
         "alice-pw-1",
         expiry,
         {"02:00:00:00:00:a1", "02:00:00:00:00:a2", "02:00:00:00:00:a3"}},
        {"bob", "bob-pw-1", expiry, {"02:00:00:00:00:b1"}},
    });
    // Four devices: a1 authenticated at the portal by the check, a2 already
    // authenticated, a3 online without an IP, b1 offline.
    site_.router().setOnlineDevices({{"02:00:00:00:00:a1", "192.168.10.21", "alice-phone"},
                                     {"02:00:00:00:00:a2", "192.168.10.22", "alice-tablet"},
                                     {"02:00:00:00:00:a3", std::nullopt, "alice-watch"}});
    site_.router().setSessions({{0, "02:00:00:00:00:a2", "alice", "192.168.10.22"}});
  }

  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(
          *agent_, site_, {{"client password", "alice-pw-1"}, {"client password", "bob-pw-1"}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  sim::Site site_;
  nas::testing::ScriptedBroker broker_{
      [](const nas::testing::ConnectPacket&) -> std::optional<int> { return 0; }};
  nas::testing::NotifySocket notify_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(ServiceNotifyTest, ReportsTheCheckThenReadyAfterTheSubscription) {
  broker_.holdSubacks(true);
  auto env = site_.agentEnvironment(broker_.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  env["NOTIFY_SOCKET"] = notify_.path();
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);

  const auto status = notify_.waitFor(startsWith("STATUS="), kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::regex_match(
      notify_.datagrams()[*status],
      std::regex(R"(STATUS=4 devices, 3 online, 2 authenticated, last check \d\d:\d\d:\d\d)")))
      << notify_.datagrams()[*status];
  EXPECT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kWait));

  // Subscribed but not yet answered: not ready.
  ASSERT_TRUE(broker_.waitForSubscribes(1, kWait));
  EXPECT_FALSE(notify_.waitFor(startsWith("READY=1"), 500ms));
  broker_.holdSubacks(false);
  const auto ready = notify_.waitFor(startsWith("READY=1"), kWait);
  ASSERT_TRUE(ready);

  EXPECT_EQ(notify_.datagrams(),
            (std::vector<std::string>{notify_.datagrams()[*status], "READY=1"}));
  EXPECT_TRUE(agent_->running());
}

}  // namespace
