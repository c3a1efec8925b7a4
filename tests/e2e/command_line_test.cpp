// The built agent's command line: "--help" and "--version" answer on
// standard output and exit 0 without touching any peer; every other
// argument is ignored and the agent starts as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/captured_run.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

// Runs the agent binary as a child process while a simulated site and a broker stand ready, so
// that an unwanted start would show in their counters or log. The cases that print and exit
// capture both output streams to the end, then look for traces at the peers. The parameterised
// cases leave the process running, wait for its broker connection and compare its whole message
// sequence with that of an ordinary start-up. Both kinds share one environment, so only the
// arguments differ.
constexpr auto kWait = 20s;

class CommandLineTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    auto env = site_.agentEnvironment(broker_.port());
    // Empty leaves only the start-up check; a periodic one could add messages and requests to the
    // exact counts below.
    env["EXECUTE_INTERVAL_MIN"] = "";
    env["PATH"] = "/usr/bin:/bin";
    return env;
  }

  // Reads the peers' state once, without waiting, so call it only after the agent's process has
  // ended.
  void expectNoPeerContacted() const {
    EXPECT_EQ(site_.cloud().requestCount(), 0u);
    EXPECT_EQ(site_.router().loginCount(), 0u);
    for (const auto& line : broker_.logLines()) {
      EXPECT_EQ(line.find("New client connected"), std::string::npos) << line;
    }
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
};

TEST_F(CommandLineTest, HelpPrintsUsageOnStandardOutput) {
  const auto run = nas::testing::runToEnd({nas::testing::AgentProcess::defaultBinary(), "--help"},
                                          environment(), kWait);
  // An assertion that stops the test, because the next line dereferences the status.
  ASSERT_TRUE(run.status);
  EXPECT_EQ(*run.status, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("Usage: nas-agent", 0), 0u) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  for (const char* variable : {"ORV_NAS_IDENTIFIER", "ORV_NAS_ACCESS_KEY", "NAS_HTTP_ENDPOINT",
                               "NAS_HTTP_USERNAME", "NAS_HTTP_PASSWORD", "EXECUTE_INTERVAL_MIN"}) {
    EXPECT_NE(run.out.find(variable), std::string::npos) << variable;
  }
  EXPECT_EQ(run.err, "");
  expectNoPeerContacted();
}

TEST_F(CommandLineTest, VersionPrintsNameAndVersionOnStandardOutput) {
  const auto run = nas::testing::runToEnd(
      {nas::testing::AgentProcess::defaultBinary(), "--version"}, environment(), kWait);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(*run.status, 0);
  // The whole output must match: "nas-agent 1.2.3" and a newline pass, a suffix such as "-rc1" or
  // a second line fails.
  EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(nas-agent \d+\.\d+\.\d+\n)"))) << run.out;
  EXPECT_EQ(run.err, "");
  expectNoPeerContacted();
}

struct IgnoredArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
};

// Found by gtest through the argument's type; failures then show the case's name instead of raw
// bytes.
void PrintTo(const IgnoredArgumentsCase& c, std::ostream* os) { *os << c.name; }

class IgnoredArgumentsTest : public CommandLineTest,
                             public ::testing::WithParamInterface<IgnoredArgumentsCase> {};

TEST_P(IgnoredArgumentsTest, AgentStartsAsUsual) {
  std::vector<std::string> argv{nas::testing::AgentProcess::defaultBinary()};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  nas::testing::ChildProcess agent(argv, environment());

  ASSERT_TRUE(agent.waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait))
      << nas::testing::dumpLines(agent.lines());
  EXPECT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  // Exact equality fixes the order too, and a complaint about the ignored argument would fail it
  // as an extra message.
  EXPECT_EQ(
      nas::testing::messagesOf(agent.lines()),
      (std::vector<std::string>{nas::testing::kClearTextRouterMessage, "[ostrevan][200]Fetch Users",
                                "[local][200]Sync Mac To DB", nas::testing::kNoPeriodicCheckMessage,
                                "[local][200]Complete Check Auth Status", "[mqtt][200]Connected"}));
  EXPECT_EQ(site_.cloud().requestCount(), 1u);
  EXPECT_EQ(site_.router().loginCount(), 1u);
  EXPECT_TRUE(agent.running());
  nas::testing::expectNoSecretsLogged(agent, site_);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, IgnoredArgumentsTest,
    ::testing::Values(IgnoredArgumentsCase{"UnknownOption", {"--verbose"}},
                      IgnoredArgumentsCase{"ShortHelp", {"-h"}},
                      IgnoredArgumentsCase{"HelpWithoutDashes", {"help"}},
                      IgnoredArgumentsCase{"HelpInCapitals", {"--HELP"}},
                      IgnoredArgumentsCase{"EmptyArgument", {""}},
                      // Only the first argument is looked at.
                      IgnoredArgumentsCase{"HelpSecond", {"start", "--help"}},
                      IgnoredArgumentsCase{"VersionSecond", {"-v", "--version"}}),
    [](const ::testing::TestParamInfo<IgnoredArgumentsCase>& info) { return info.param.name; });

}  // namespace
