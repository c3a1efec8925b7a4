// What the agent writes stays one line per entry whatever its peers send,
// and the start-up says when it will never check again: the built agent
// against the simulated site and a real mosquitto.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

const std::string kForgedName =
    "eve\n2026/01/01 00:00:00 [local][200]Kick User: forged, Mac: FF:FF:FF:FF:FF:FF";
const std::string kEve = "02:00:00:00:00:e1";
const std::string kBob = "02:00:00:00:00:b1";

class LogIntegrityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_ && HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  void start(const std::map<std::string, std::string>& changes) {
    auto env = site_.agentEnvironment(broker_.port());
    for (const auto& [name, value] : changes) env[name] = value;
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  }

  // Every line of the log so far is a dated entry, except `plainLines` and
  // the one notice of the site's http:// router.
  void expectEveryLineDated(std::size_t plainLines = 0) const {
    const auto lines = agent_->lines();
    EXPECT_EQ(nas::testing::countMatching(lines,
                                          [](const std::string& line) {
                                            return nas::testing::plainLine()(line) &&
                                                   line != nas::testing::kClearTextRouterLine;
                                          }),
              plainLines);
    EXPECT_EQ(nas::testing::countMatching(lines,
                                          [](const std::string& line) {
                                            return line == nas::testing::kClearTextRouterLine;
                                          }),
              1u);
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

// A client name from the cloud with a line break and a forged entry after
// it, and a pretty-printed event: each is one entry with its control
// characters escaped, and no forged kick shows.
TEST_F(LogIntegrityTest, OutsideTextWithLineBreaksCannotSplitOrForgeEntries) {
  const std::string expiry = sim::expiryText(24h);
  site_.cloud().setClients(
      {{kForgedName, "eve-pw", expiry, {kEve}}, {"bob", "bob-pw", expiry, {kBob}}});
  site_.router().setOnlineDevices({{kEve, "192.168.10.41", "eve-phone"}});
  start({{"EXECUTE_INTERVAL_MIN", "60"}});

  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs(
          "[local][200]Auth User: eve\\n2026/01/01 00:00:00 [local][200]Kick User: "
          "forged, Mac: FF:FF:FF:FF:FF:FF, Mac: " +
          kEve + ", IP: 192.168.10.41"),
      kWait));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));

  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                              "{\n\t\"name\": \"bob\",\r\n\t\"mac\": []\n}\n"));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs(
          "[mqtt][200]received msg:  {\\n\\t\"name\": \"bob\",\\r\\n\\t\"mac\": []\\n}"),
      kWait));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: bob, Mac: " + kBob), kWait));

  for (const auto& message : nas::testing::messagesOf(agent_->lines()))
    EXPECT_EQ(message.rfind("[local][200]Kick User: forged", 0), std::string::npos) << message;
  expectEveryLineDated();
}

// An interval that gives no periodic check is kept, but said once at
// start-up; one that does (60 and more: once an hour) is not remarked on.
TEST_F(LogIntegrityTest, AnIntervalWithoutPeriodicCheckIsSaidAtStartUp) {
  struct Case {
    const char* interval;
    const char* notice;  // nullptr: none
  } cases[] = {
      {"",
       "EXECUTE_INTERVAL_MIN \"\" gives no check schedule (it is empty): no periodic check "
       "will run, only the one at start-up"},
      {"5m",
       "EXECUTE_INTERVAL_MIN \"5m\" gives no check schedule (it is not a whole number of "
       "minutes): no periodic check will run, only the one at start-up"},
      // "*" after a comma would make it every minute
      {"59,*",
       "EXECUTE_INTERVAL_MIN \"59,*\" gives no check schedule (it is not a whole number of "
       "minutes): no periodic check will run, only the one at start-up"},
      {"90", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    start({{"EXECUTE_INTERVAL_MIN", c.interval}});
    ASSERT_TRUE(agent_->waitForLine(
        nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kWait));
    const auto lines = agent_->lines();
    if (c.notice) {
      EXPECT_EQ(
          nas::testing::countMatching(lines, [&](const std::string& l) { return l == c.notice; }),
          1u);
      expectEveryLineDated(1);
    } else {
      expectEveryLineDated(0);
    }
    if (HasFailure()) std::cerr << nas::testing::dumpLines(lines);
    agent_.reset();
  }
}

// ALL_PROXY without all_proxy switches no proxy on: start-up says so once,
// and the broker connection is made directly (the proxy named is no proxy).
TEST_F(LogIntegrityTest, AnAllProxyWithoutAllProxyIsSaidAtStartUpAndTheBrokerIsReachedDirectly) {
  start({{"EXECUTE_INTERVAL_MIN", "90"}, {"ALL_PROXY", "socks5://127.0.0.1:9"}});
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  const std::string notice =
      "ALL_PROXY is set but all_proxy is empty: the broker connection goes direct, without the "
      "SOCKS5 proxy (set all_proxy to use it)";
  EXPECT_EQ(nas::testing::countMatching(agent_->lines(),
                                        [&](const std::string& l) { return l == notice; }),
            1u);
  expectEveryLineDated(1);
}

}  // namespace
