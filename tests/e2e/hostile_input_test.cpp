// What the built agent makes of odd and hostile input from the cloud
// service, end to end over a real mosquitto and the simulated site with its
// router over TLS: a client list and events carrying empty and partial
// MACs. The router matches a kick's search keyword as a substring of every
// session, so an empty keyword would end every session on it and a partial
// one other clients' sessions; only whole MACs may be searched for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/agentctl.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

const std::string kA1 = "02:00:00:00:00:a1";
const std::string kB1 = "02:00:00:00:00:b1";
// Sessions of other clients that a partial keyword "00:03" would match.
const std::string kD1 = "02:00:03:00:00:d1";
const std::string kE1 = "00:03:aa:bb:cc:e1";

sim::SiteOptions routerOverTls() {
  sim::SiteOptions options;
  options.routerTls = true;
  return options;
}

class HostileInputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(*agent_, site_);
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  std::vector<std::string> sessionMacs() const {
    std::vector<std::string> macs;
    for (const auto& session : site_.router().sessions()) macs.push_back(session.mac);
    std::sort(macs.begin(), macs.end());
    return macs;
  }

  std::vector<std::string> searchedKeywords() const {
    std::vector<std::string> keywords;
    for (const auto& call : site_.router().callsTo("ppp_online/show")) {
      const std::string keyword = call.param.value("KEYWORDS", "");
      if (!keyword.empty() || call.param.value("ORDER", "") == "asc") keywords.push_back(keyword);
    }
    return keywords;
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  sim::Site site_{routerOverTls()};
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(HostileInputTest, EmptyAndPartialMacsEndNoOneElsesSession) {
  const std::string expiry = sim::expiryText(24h);
  auto client = [&](const std::string& name, const std::string& macJson) {
    return R"({"name":")" + name + R"(","password":"pw","expired_at":")" + expiry + R"(","mac":)" +
           macJson + "}";
  };
  site_.cloud().setRawBody(
      R"({"code":200,"data":[)" + client("alice", "[\"" + kA1 + R"(","00:03",""])") + "," +
      client("bob", "[\"" + kB1 + "\"]") + "," + client("carol", "null") + "]}");
  site_.router().setSessions({{601, kA1, "alice", "192.168.10.21"},
                              {701, kB1, "bob", "192.168.10.31"},
                              {801, kD1, "dave", "192.168.10.41"},
                              {901, kE1, "erin", "192.168.10.51"}});
  const std::vector<std::string> before = sessionMacs();

  auto env = site_.agentEnvironment(broker_.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));

  struct Event {
    std::string payload;
    std::vector<std::string> plainLines;  // what it adds to standard error, besides log entries
  };
  const std::vector<Event> events{
      // alice drops "00:03": removed without a search
      {R"({"name":"alice","mac":[")" + kA1 + R"("]})",
       {R"(kick for MAC "00:03" not searched: not a whole MAC address)"}},
      // an empty MAC in an event is never stored, so never searched for
      {R"({"name":"carol","mac":[""],"password":"pw","expired_at":")" + expiry + R"("})",
       {"device of carol not stored: its MAC is empty"}},
      {R"({"name":"carol","mac":[]})", {}},
      // and a whole MAC still is: bob's device goes
      {R"({"name":"bob","mac":[]})", {}},
  };
  const std::size_t from = agent_->lines().size();
  for (const Event& event : events) ASSERT_TRUE(broker_.publish(topic(), event.payload));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: bob, Mac: " + kB1), kWait, from));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));

  const auto lines = agent_->lines();
  std::vector<std::string> startupPlain, eventPlain;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!nas::testing::logMessage(lines[i]))
      (i < from ? startupPlain : eventPlain).push_back(lines[i]);
  EXPECT_EQ(startupPlain, (std::vector<std::string>{"device of alice not stored: its MAC is empty",
                                                    "device of carol not stored: its MAC is empty",
                                                    nas::testing::kNoPeriodicCheckLine}));
  std::vector<std::string> expectedPlain;
  for (const Event& event : events)
    expectedPlain.insert(expectedPlain.end(), event.plainLines.begin(), event.plainLines.end());
  EXPECT_EQ(eventPlain, expectedPlain);
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: alice, Mac: 00:03"), 1u);

  // The kick line is written as its kick starts: the search follows it.
  EXPECT_TRUE(nas::testing::eventually([&] { return !searchedKeywords().empty(); }, kWait));
  EXPECT_EQ(searchedKeywords(), std::vector<std::string>{kB1});
  std::vector<std::string> after = before;
  after.erase(std::find(after.begin(), after.end(), kB1));
  // The kick call is recorded as it arrives, before the router ends the session.
  EXPECT_TRUE(nas::testing::eventually([&] { return sessionMacs() == after; }, kWait));
  EXPECT_EQ(sessionMacs(), after);
  EXPECT_TRUE(agent_->running());
}

// An event that names no client (not JSON, no object, no name, a name that
// is no text or is empty) would select the records stored without a name:
// it is not applied. Nothing is kicked, nothing is stored, and a plain line
// says so for each.
TEST_F(HostileInputTest, AnEventWithoutAClientsNameIsNotApplied) {
  const std::string expiry = sim::expiryText(24h);
  const std::string kNameless1 = "02:00:00:00:00:c1", kNameless2 = "02:00:00:00:00:c2";
  const std::string kListed = "02:00:00:00:00:f1";
  site_.cloud().setRawBody(R"({"code":200,"data":[{"name":"","password":"pw","expired_at":")" +
                           expiry + R"(","mac":[")" + kNameless1 + R"(",")" + kNameless2 +
                           R"("]},{"name":"bob","password":"pw","expired_at":")" + expiry +
                           R"(","mac":[")" + kB1 + R"("]}]})");
  site_.router().setSessions({{601, kNameless1, "", "192.168.10.21"},
                              {602, kNameless2, "", "192.168.10.22"},
                              {701, kB1, "bob", "192.168.10.31"}});
  nas::testing::TempDir dir("nas-hostile-");
  const std::string socket = dir.file("control.sock");
  auto env = site_.agentEnvironment(broker_.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  env["NAS_CONTROL_SOCKET"] = socket;
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));

  const std::string stores =
      R"(,"password":"pw","expired_at":")" + expiry + R"(","mac":[")" + kListed + R"("]})";
  const std::vector<std::string> unusable{
      "hello, not json",
      "",
      R"(["alice"])",
      "{" + stores.substr(1),
      R"({"name":"")" + stores,
      R"({"name":5)" + stores,
      R"({"name":null)" + stores,
      R"({"name":["bob"])" + stores,
  };
  const std::size_t from = agent_->lines().size();
  for (const std::string& payload : unusable) ASSERT_TRUE(broker_.publish(topic(), payload));
  // Events are handled in order: bob's, sent last, ends the run.
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"bob","mac":[]})"));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: bob, Mac: " + kB1), kWait, from));

  const auto lines = agent_->lines();
  std::vector<std::string> plain;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (!nas::testing::logMessage(lines[i])) plain.push_back(lines[i]);
  EXPECT_EQ(plain, std::vector<std::string>(unusable.size(),
                                            "event not applied: it is no JSON object with a name "
                                            "(a non-empty text); nothing kicked or stored"));
  EXPECT_EQ(nas::testing::countMatching(lines,
                                        [](const std::string& line) {
                                          return line.find("[local][200]Kick User: ") !=
                                                 std::string::npos;
                                        }),
            1u);
  // The kick line is written as its kick starts: the search follows it.
  EXPECT_TRUE(nas::testing::eventually([&] { return !searchedKeywords().empty(); }, kWait));
  EXPECT_EQ(searchedKeywords(), std::vector<std::string>{kB1});
  // The nameless client's devices are still held, and nothing was stored.
  EXPECT_EQ(nas::testing::agentctlAt(socket, {"devices", kNameless1, kNameless2}).status, 0);
  const nas::testing::CapturedRun listed = nas::testing::agentctlAt(socket, {"devices", kListed});
  EXPECT_EQ(listed.status, 1) << listed.out;
}

}  // namespace
