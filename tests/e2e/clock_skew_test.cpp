// The built agent against a cloud whose clock is ten minutes ahead: the
// start-up fetch writes the clock line once, before its fetch line, and the
// agent runs on as usual.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/agentctl.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

TEST(ClockSkewTest, StartUpFetchTellsTheSkewOnce) {
  sim::Site site;
  site.cloud().setDateOffset(600s);
  nas::testing::MosquittoBroker broker;
  auto env = site.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  nas::testing::AgentProcess agent(env);
  ASSERT_TRUE(agent.waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), 20s));
  const auto lines = agent.lines();
  const auto clockLine = [](const std::string& line) { return line.starts_with("clock: "); };
  EXPECT_EQ(nas::testing::countMatching(lines, clockLine), 1u) << nas::testing::dumpLines(lines);
  // A second may begin between the cloud's Date and the agent's reading.
  EXPECT_TRUE(nas::testing::countMatching(
                  lines,
                  [](const std::string& line) {
                    return line.starts_with("clock: this host's clock is 10 min behind ") ||
                           line.starts_with("clock: this host's clock is 9 min 59 s behind ");
                  }) == 1)
      << nas::testing::dumpLines(lines);
  const auto messages = nas::testing::messagesOf(lines);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], nas::testing::kClearTextRouterMessage);
  EXPECT_TRUE(messages[1].starts_with("plain: clock: ")) << messages[1];
  EXPECT_EQ(messages[2], "[ostrevan][200]Fetch Users");
  nas::testing::expectNoSecretsLogged(agent, site);
}

// Dates whose year no clock shows (beyond a time point's range, or outside
// 1970 to 2200) are no measurement: no clock line, no skew in the status.
TEST(ClockSkewTest, DatesOutsideTheYearsAClockShowsAreIgnored) {
  for (const char* date : {"Fri, 31 Dec 9999 23:59:59 GMT", "Sat, 12 Apr 2262 00:00:00 GMT",
                           "Tue, 21 Sep 1677 00:00:00 GMT", "Thu, 01 Jan 2201 00:00:00 GMT"}) {
    SCOPED_TRACE(date);
    sim::Site site;
    site.cloud().setDateText(date);
    nas::testing::MosquittoBroker broker;
    nas::testing::TempDir dir("nas-clock-");
    auto env = site.agentEnvironment(broker.port());
    env["EXECUTE_INTERVAL_MIN"] = "90";
    env["NAS_CONTROL_SOCKET"] = dir.file("control.sock");
    nas::testing::AgentProcess agent(env);
    ASSERT_TRUE(agent.waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), 20s));
    const auto lines = agent.lines();
    EXPECT_EQ(nas::testing::countMatching(
                  lines, [](const std::string& line) { return line.starts_with("clock"); }),
              0u)
        << nas::testing::dumpLines(lines);
    const nas::testing::CapturedRun status =
        nas::testing::agentctlAt(dir.file("control.sock"), {"--json", "status"});
    EXPECT_NE(status.out.find("\"clock_skew_s\":null"), std::string::npos) << status.out;
  }
}

}  // namespace
