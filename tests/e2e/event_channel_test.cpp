// The broker side of the built agent: change events through a real
// mosquitto (kicks at the router, records removed and stored), losing the
// broker and catching up after the reconnection, the first connection
// failing (exit status 2), and the handshake itself against a scripted
// broker (the fall-back to MQTT 3.1, the CONNECT and SUBSCRIBE bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/notify_socket.h"
#include "tests/support/scripted_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kB1 = "02:00:00:00:00:b1";
const std::string kC1 = "02:00:00:00:00:c1";

const std::string kAlicePassword = "alice-pw-4471";
const std::string kBobPassword = "bob-pw-9313";
const std::string kNewPassword = "alice-new-pw-2208";

std::string searchBody(const std::string& mac) {
  return R"({"action":"show","func_name":"ppp_online","param":{"FINDS":"username,name,ip_addr,)"
         R"(mac,phone,comment","KEYWORDS":")" +
         mac +
         R"(","ORDER":"asc","ORDER_BY":"auth_time","TYPE":"data,total",)"
         R"("limit":"0,100000"}})";
}

std::string kickBody(std::int64_t id) {
  return R"({"action":"kick","func_name":"ppp_online","param":{"id":)" + std::to_string(id) + "}}";
}

// A log message that starts with `prefix`.
auto logEntryStartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) {
    const auto message = nas::testing::logMessage(line);
    return message && message->rfind(prefix, 0) == 0;
  };
}

class EventChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    expiry_ = sim::expiryText(24h);
    site_.cloud().setClients({
        {"alice", kAlicePassword, expiry_, {kA1, kA2}},
        {"bob", kBobPassword, expiry_, {kB1}},
    });
    site_.router().setOnlineDevices({
        {kA1, "192.168.10.21", "alice-phone"},
        {kA2, "192.168.10.22", "alice-tablet"},
        {kB1, "192.168.10.31", "bob-laptop"},
    });
    // a2 logged in twice at the portal before the agent started.
    site_.router().setSessions(
        {{501, kA2, "alice", "192.168.10.22"}, {502, kA2, "alice", "192.168.10.22"}});
  }

  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(*agent_, site_,
                                          {{"client password", kAlicePassword},
                                           {"client password", kBobPassword},
                                           {"client password", kNewPassword}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  std::map<std::string, std::string> environment(int brokerPort) const {
    auto env = site_.agentEnvironment(brokerPort);
    env["EXECUTE_INTERVAL_MIN"] = "";  // only the start-up check
    return env;
  }

  void start(const std::map<std::string, std::string>& env) {
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  // Starts against `broker` and waits until the agent has subscribed there.
  void startSubscribed(nas::testing::MosquittoBroker& broker) {
    start(environment(broker.port()));
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(broker.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  }

  // Router calls made after the first `from`, as (exchange, body).
  std::vector<std::pair<std::string, std::string>> callsSince(std::size_t from) const {
    std::vector<std::pair<std::string, std::string>> out;
    const auto calls = site_.router().calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      out.emplace_back(calls[i].exchange(), calls[i].request.body);
    }
    return out;
  }

  std::string expiry_;
  sim::Site site_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(EventChannelTest, EventKicksUnlistedDevicesAndStoresListedOnes) {
  nas::testing::MosquittoBroker broker;
  startSubscribed(broker);
  // The start-up check made its two calls and authenticated a1 and b1.
  ASSERT_EQ(site_.router().calls().size(), 2u);
  ASSERT_TRUE(site_.router().hasSessionFor(kA1));
  const std::size_t afterStartup = agent_->lines().size();

  // alice keeps a1, gains c1 and drops a2; the name's case differs from the
  // stored one.
  site_.cloud().setClients(
      {{"alice", kNewPassword, expiry_, {kA1, kC1}}, {"bob", kBobPassword, expiry_, {kB1}}});
  const std::string payload = R"({"name":"ALICE","mac":[")" + kA1 + R"(",")" + kC1 +
                              R"("],"password":")" + kNewPassword + R"(","expired_at":")" +
                              expiry_ + R"("})";
  ASSERT_TRUE(broker.publish(topic(), payload));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 2, kWait));
  ASSERT_TRUE(agent_->waitForLine(logEntryStartsWith("[local][200]Kick User: "), kWait));

  const auto afterEvent = agent_->lines();
  EXPECT_EQ(
      nas::testing::messagesOf(
          std::vector<std::string>(afterEvent.begin() + afterStartup, afterEvent.end())),
      (std::vector<std::string>{
          std::string("[mqtt][200]received msg:  ") + R"({"name":"ALICE","mac":[")" + kA1 +
              R"(",")" + kC1 + R"("],"password":"********","expired_at":")" + expiry_ + R"("})",
          "[local][200]Kick User: ALICE, Mac: " + kA2,
      }));
  // One search for a2, then one kick per session it found, in row order.
  EXPECT_EQ(callsSince(2), (std::vector<std::pair<std::string, std::string>>{
                               {"ppp_online/show", searchBody(kA2)},
                               {"ppp_online/kick", kickBody(501)},
                               {"ppp_online/kick", kickBody(502)},
                           }));
  // The router records a call on arrival and ends the session as it answers.
  EXPECT_TRUE(nas::testing::eventually([&] { return !site_.router().hasSessionFor(kA2); }, kWait));
  EXPECT_TRUE(site_.router().hasSessionFor(kA1));
  EXPECT_TRUE(site_.router().hasSessionFor(kB1));

  // What the table holds for alice now shows in a removal-only event that
  // lists nothing: a1 (kept) and c1 (stored) are kicked, a2 (removed) is not.
  const std::size_t beforeSecond = site_.router().calls().size();
  const std::int64_t a1Session = [&] {
    for (const auto& session : site_.router().sessions())
      if (session.mac == kA1) return session.id;
    return std::int64_t{0};
  }();
  ASSERT_TRUE(broker.publish(topic(), R"({"name":"alice","mac":[]})"));
  ASSERT_TRUE(site_.router().waitForCalls(
      [&](const auto& calls) { return calls.size() >= beforeSecond + 3; }, kWait));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: alice, Mac: " + kC1), kWait));
  const auto lines = agent_->lines();
  EXPECT_EQ(
      nas::testing::countMatching(lines, logEntryStartsWith("[local][200]Kick User: alice, ")), 2u);
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: alice, Mac: " + kA1), 1u);
  EXPECT_EQ(callsSince(beforeSecond), (std::vector<std::pair<std::string, std::string>>{
                                          {"ppp_online/show", searchBody(kA1)},
                                          {"ppp_online/kick", kickBody(a1Session)},
                                          {"ppp_online/show", searchBody(kC1)},
                                      }));
  EXPECT_TRUE(nas::testing::eventually([&] { return !site_.router().hasSessionFor(kA1); }, kWait));
  EXPECT_TRUE(site_.router().hasSessionFor(kB1));
  EXPECT_EQ(site_.router().loginCount(), 1u);  // the start-up key served every call
}

// Whatever form the password takes, and wherever it stands in a payload,
// the received-message line shows the payload with the value masked, and
// only that value; past what cannot be read as JSON, whatever follows a
// "password" key up to the next "," or "}".
TEST_F(EventChannelTest, ReceivedMessageLineMasksEveryPassword) {
  struct Case {
    std::string payload;
    std::string logged;
  };
  const std::vector<Case> cases{
      {R"({"name":"nobody","mac":[],"password":"ev-secret-1"})",
       R"({"name":"nobody","mac":[],"password":"********"})"},
      {R"({"password":"ev-secret-2","name":"nobody","password":"ev-secret-3"})",
       R"({"password":"********","name":"nobody","password":"********"})"},
      {R"({"name":"nobody","password":"ev-\"secret\\-4"})",
       R"({"name":"nobody","password":"********"})"},
      {R"({"name":"nobody","password":918273645})", R"({"name":"nobody","password":"********"})"},
      {R"({"name":"nobody","pass\u0077ord":"ev-secret-5"})",
       R"({"name":"nobody","pass\u0077ord":"********"})"},
      {" \n\t"
       R"({"name":"nobody","password":"ev-secret-6"})",
       R"({"name":"nobody","password":"********"})"},
      {R"({"name":"nobody","meta":{"password":"ev-secret-7"}})",
       R"({"name":"nobody","meta":{"password":"********"}})"},
      {R"([{"name":"nobody","password":"ev-secret-8"}])",
       R"([{"name":"nobody","password":"********"}])"},
      {R"("{\"name\":\"nobody\",\"password\":\"ev-secret-9\"}")",
       R"({"name":"nobody","password":"********"})"},
      {R"({"name":"nobody", oops "password":"ev-secret-10","mac":[]})",
       R"({"name":"nobody", oops "password":"********","mac":[]})"},
      {R"({"name":"nobody","password" "ev,secret,11"})",
       R"({"name":"nobody","password":"********"})"},
  };
  nas::testing::MosquittoBroker broker;
  startSubscribed(broker);
  const std::size_t from = agent_->lines().size();
  for (const auto& c : cases) ASSERT_TRUE(broker.publish(topic(), c.payload));
  // Several cases log the same text, so the last case's line is found by
  // counting every received message, not by the first line that reads like it.
  std::size_t next = from;
  for (std::size_t received = 0; received < cases.size(); ++received) {
    const auto at = agent_->waitForLineIndex(
        [](const std::string& line) {
          return line.find("[mqtt][200]received msg:") != std::string::npos;
        },
        kWait, next);
    ASSERT_TRUE(at) << "only " << received << " of " << cases.size() << " messages logged";
    next = *at + 1;
  }

  const auto lines = agent_->lines();
  // Only the received-message lines: those that name no client are followed
  // by a plain line saying they are not applied.
  std::vector<std::string> logged;
  for (const std::string& message :
       nas::testing::messagesOf(std::vector<std::string>(lines.begin() + from, lines.end())))
    if (message.starts_with("[mqtt][200]received msg: ")) logged.push_back(message);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back("[mqtt][200]received msg:  " + c.logged);
  EXPECT_EQ(logged, expected);
  nas::testing::expectNoSecretsIn(lines, {{"event password", "ev-secret"},
                                          {"event password", "ev,secret"},
                                          {"event password", "918273645"},
                                          {"event password", R"(secret\\-4)"}});
}

// How the router answers the search for a dropped device decides what the
// kick does; the record goes from the table whatever happens.
struct KickCase {
  const char* name;
  std::function<void(sim::FakeRouter&)> script;  // after start-up, before the events
  std::size_t retryLines;
  std::size_t logins;
  // What the router saw for the two events: the exchange and, for a
  // search, the MAC searched for.
  std::vector<std::pair<std::string, std::string>> calls;
  bool a2SessionsEnded;
  // Plain lines naming a kick the router did not confirm.
  std::size_t kickFailureLines = 0;
  // Plain lines naming a search the router refused.
  std::size_t searchFailureLines = 0;
};

void PrintTo(const KickCase& c, std::ostream* os) { *os << c.name; }

class KickTest : public EventChannelTest, public ::testing::WithParamInterface<KickCase> {};

TEST_P(KickTest, EventKicksThroughTheRouterAndForgetsTheDevice) {
  nas::testing::MosquittoBroker broker;
  startSubscribed(broker);
  ASSERT_EQ(site_.router().calls().size(), 2u);
  GetParam().script(site_.router());

  site_.cloud().setClients({{"alice", kAlicePassword, expiry_, {kA1}}});
  ASSERT_TRUE(broker.publish(topic(), R"({"name":"alice","mac":[")" + kA1 + R"("]})"));
  // A second event that lists nothing shows what is left of alice: a1 only.
  ASSERT_TRUE(broker.publish(topic(), R"({"name":"alice","mac":[]})"));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: alice, Mac: " + kA1), kWait));
  ASSERT_TRUE(site_.router().waitForCalls(
      [&](const auto& calls) { return calls.size() >= 2 + GetParam().calls.size(); }, kWait));

  const auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: alice, Mac: " + kA2), 1u);
  EXPECT_EQ(nas::testing::countMatching(lines, logEntryStartsWith("[local][200]Kick User: ")), 2u);
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][401]Web Login Token Expired, Retry"),
            GetParam().retryLines);
  EXPECT_EQ(site_.router().loginCount(), GetParam().logins);
  auto kickFailure = [](const std::string& line) {
    return !nas::testing::logMessage(line) && line.rfind("kick of session ", 0) == 0;
  };
  auto searchFailure = [](const std::string& line) {
    return !nas::testing::logMessage(line) && line.rfind("session search for MAC ", 0) == 0;
  };
  // The last notice follows the router's last answer.
  EXPECT_TRUE(nas::testing::eventually(
      [&] {
        return nas::testing::countMatching(agent_->lines(), kickFailure) ==
               GetParam().kickFailureLines;
      },
      kWait));
  EXPECT_TRUE(nas::testing::eventually(
      [&] {
        return nas::testing::countMatching(agent_->lines(), searchFailure) ==
               GetParam().searchFailureLines;
      },
      kWait));
  const auto calls = callsSince(2);
  ASSERT_EQ(calls.size(), GetParam().calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const auto& [exchange, mac] = GetParam().calls[i];
    EXPECT_EQ(calls[i].first, exchange);
    if (!mac.empty()) {
      EXPECT_EQ(calls[i].second, searchBody(mac));
    }
  }
  if (GetParam().a2SessionsEnded) {
    EXPECT_TRUE(
        nas::testing::eventually([&] { return !site_.router().hasSessionFor(kA2); }, kWait));
  } else {
    EXPECT_TRUE(site_.router().hasSessionFor(kA2));
  }
  EXPECT_TRUE(agent_->running());
}

INSTANTIATE_TEST_SUITE_P(
    EventChannel, KickTest,
    ::testing::Values(
        // The first search meets the expiry: one retry line, a new login,
        // the search again, and the kicks with the new key.
        KickCase{"SessionExpired",
                 [](sim::FakeRouter& router) { router.expireSession(); },
                 1,
                 2,
                 {{"ppp_online/show", kA2},
                  {"ppp_online/show", kA2},
                  {"ppp_online/kick", ""},
                  {"ppp_online/kick", ""},
                  {"ppp_online/show", kA1},
                  {"ppp_online/kick", ""}},
                 true},
        // A refused search is reported, naming the MAC, and made once
        // more: refused again, it kicks nothing.
        KickCase{"SearchRefused",
                 [](sim::FakeRouter& router) { router.forceResult("ppp_online/show", "30001"); },
                 0,
                 1,
                 {{"ppp_online/show", kA2},
                  {"ppp_online/show", kA2},
                  {"ppp_online/show", kA1},
                  {"ppp_online/show", kA1}},
                 false,
                 0,
                 4},
        // Answered the second time, it kicks what it finds.
        KickCase{
            "SearchRefusedOnce",
            [](sim::FakeRouter& router) { router.forceResultNext("ppp_online/show", "30001", 1); },
            0,
            1,
            {{"ppp_online/show", kA2},
             {"ppp_online/show", kA2},
             {"ppp_online/kick", ""},
             {"ppp_online/kick", ""},
             {"ppp_online/show", kA1},
             {"ppp_online/kick", ""}},
            true,
            0,
            1},
        // A kick the router refuses is reported on standard error, naming
        // the MAC and the session, and tried once more: a device the cloud
        // service dropped must not keep its session silently.
        KickCase{"KickRefused",
                 [](sim::FakeRouter& router) { router.forceResult("ppp_online/kick", "30001"); },
                 0,
                 1,
                 {{"ppp_online/show", kA2},
                  {"ppp_online/kick", ""},
                  {"ppp_online/kick", ""},
                  {"ppp_online/kick", ""},
                  {"ppp_online/kick", ""},
                  {"ppp_online/show", kA1},
                  {"ppp_online/kick", ""},
                  {"ppp_online/kick", ""}},
                 false,
                 6}),
    [](const ::testing::TestParamInfo<KickCase>& info) { return info.param.name; });

// A refused login is fatal at any time, not only at start-up.
TEST_F(EventChannelTest, RefusedReloginDuringAKickEndsTheAgent) {
  nas::testing::MosquittoBroker broker;
  startSubscribed(broker);
  site_.router().expireSession();
  site_.router().setLoginResult("10001");
  ASSERT_TRUE(broker.publish(topic(), R"({"name":"alice","mac":[")" + kA1 + R"("]})"));

  const auto status = agent_->waitForExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  const auto messages = nas::testing::messagesOf(agent_->lines());
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
            (std::vector<std::string>{"[local][200]Kick User: alice, Mac: " + kA2,
                                      "[local][401]Web Login Token Expired, Retry",
                                      "[local][422]Web Password Wrong"}));
  EXPECT_TRUE(site_.router().callsTo("ppp_online/kick").empty());
}

TEST_F(EventChannelTest, BrokerRestartReconnectsResubscribesAndCatchesUp) {
  nas::testing::MosquittoBroker broker;
  startSubscribed(broker);
  ASSERT_EQ(site_.cloud().requestCount(), 1u);

  broker.restart();
  const auto lost =
      agent_->waitForLineIndex(logEntryStartsWith("[mqtt][500]Connect lost:  "), kWait);
  ASSERT_TRUE(lost);
  EXPECT_GT(nas::testing::logMessage(agent_->lines()[*lost])->size(),
            std::string("[mqtt][500]Connect lost:  ").size())
      << "no error text";
  const auto reconnected =
      agent_->waitForLineIndex(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait, *lost + 1);
  ASSERT_TRUE(reconnected);
  const auto fetched = agent_->waitForLineIndex(
      nas::testing::logEntryIs("[ostrevan][200]Fetch Users"), kWait, *lost + 1);
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kWait,
                                  *fetched + 1));
  EXPECT_EQ(site_.cloud().requestCount(), 2u);

  // The restarted broker knows nothing of the old subscription: an event
  // reaches the agent only if it subscribed again.
  ASSERT_TRUE(broker.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  const std::size_t callsBefore = site_.router().calls().size();
  site_.cloud().setClients({{"alice", kAlicePassword, expiry_, {kA1, kA2}}});
  ASSERT_TRUE(broker.publish(topic(), R"({"name":"bob","mac":[]})"));
  ASSERT_TRUE(
      agent_->waitForLine(nas::testing::logEntryIs("[local][200]Kick User: bob, Mac: " + kB1),
                          kWait, *reconnected + 1));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));
  ASSERT_FALSE(callsSince(callsBefore).empty());
  EXPECT_EQ(callsSince(callsBefore).front(),
            (std::pair<std::string, std::string>{"ppp_online/show", searchBody(kB1)}));
  EXPECT_TRUE(nas::testing::eventually([&] { return !site_.router().hasSessionFor(kB1); }, kWait));

  const auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, "[mqtt][200]Connected"), 2u);
  EXPECT_EQ(nas::testing::countMatching(lines, logEntryStartsWith("[mqtt][500]Connect lost: ")),
            1u);
  EXPECT_TRUE(agent_->running());
}

// The first connection failing ends the agent with status 2 and the error
// as a plain line, after the start-up check and before anything else.
struct FirstConnectionCase {
  const char* name;
  // Sets up the broker side; returns the port to point the agent at.
  std::function<int(const sim::Site&, std::unique_ptr<nas::testing::MosquittoBroker>&,
                    std::unique_ptr<nas::testing::ScriptedBroker>&)>
      broker;
  std::function<bool(const std::string&)> error;
  std::size_t connectAttempts;  // seen by a scripted broker; 0: not scripted
};

void PrintTo(const FirstConnectionCase& c, std::ostream* os) { *os << c.name; }

class FirstConnectionFailureTest : public EventChannelTest,
                                   public ::testing::WithParamInterface<FirstConnectionCase> {
 protected:
  std::unique_ptr<nas::testing::MosquittoBroker> mosquitto_;
  std::unique_ptr<nas::testing::ScriptedBroker> scripted_;
};

auto plainIs(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line == text; };
}

auto refusingWith(int code) {
  return [code](const sim::Site&, std::unique_ptr<nas::testing::MosquittoBroker>&,
                std::unique_ptr<nas::testing::ScriptedBroker>& scripted) {
    scripted = std::make_unique<nas::testing::ScriptedBroker>(
        [code](const nas::testing::ConnectPacket&) -> std::optional<int> { return code; });
    return scripted->port();
  };
}

TEST_P(FirstConnectionFailureTest, ExitsWithStatusTwoAndThePlainError) {
  const int port = GetParam().broker(site_, mosquitto_, scripted_);
  start(environment(port));

  const auto status = agent_->waitForExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  const auto lines = agent_->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(nas::testing::plainLine()(lines.back()));
  EXPECT_TRUE(GetParam().error(lines.back())) << lines.back();
  EXPECT_EQ(nas::testing::logMessage(lines[lines.size() - 2]),
            "[local][200]Complete Check Auth Status");
  EXPECT_EQ(nas::testing::countMatching(lines, nas::testing::logEntryIs("[mqtt][200]Connected")),
            0u);
  if (GetParam().connectAttempts > 0) {
    const auto connects = scripted_->connects();
    ASSERT_EQ(connects.size(), GetParam().connectAttempts);
    EXPECT_EQ(connects[0].protocolName, "MQTT");
    EXPECT_EQ(connects[0].level, 4);
    if (connects.size() > 1) {
      EXPECT_EQ(connects[1].protocolName, "MQIsdp");
      EXPECT_EQ(connects[1].level, 3);
    }
    EXPECT_TRUE(scripted_->subscribes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EventChannel, FirstConnectionFailureTest,
    ::testing::Values(
        // No TCP connection at all: no second try.
        FirstConnectionCase{
            "ClosedPort", [](const sim::Site&, auto&, auto&) { return nas::testing::freePort(); },
            [](const std::string& line) { return line.rfind("network Error : ", 0) == 0; }, 0},
        FirstConnectionCase{"RealBrokerWrongAccessKey",
                            [](const sim::Site& site, auto& mosquitto, auto&) {
                              mosquitto = std::make_unique<nas::testing::MosquittoBroker>(
                                  0, nas::testing::BrokerLogin{site.options().identifier,
                                                               "another-access-key"});
                              return mosquitto->port();
                            },
                            // mosquitto refuses a wrong password with code 5 at both
                            // levels.
                            plainIs("not Authorized"), 0},
        // Each refusal code at both levels: the error is the second's.
        FirstConnectionCase{"UnacceptableProtocolVersion", refusingWith(1),
                            plainIs("unacceptable protocol version"), 2},
        FirstConnectionCase{"IdentifierRejected", refusingWith(2), plainIs("identifier rejected"),
                            2},
        FirstConnectionCase{"ServerUnavailable", refusingWith(3), plainIs("server Unavailable"), 2},
        FirstConnectionCase{"BadUserNameOrPassword", refusingWith(4),
                            plainIs("bad user name or password"), 2},
        FirstConnectionCase{"NotAuthorized", refusingWith(5), plainIs("not Authorized"), 2},
        // Level 4 refused as bad credentials, then the broker hangs up on
        // level 3: the last attempt's error is a network one.
        FirstConnectionCase{
            "LastAttemptDecides",
            [](const sim::Site&, auto&, auto& scripted) {
              scripted = std::make_unique<nas::testing::ScriptedBroker>(
                  [](const nas::testing::ConnectPacket& c) -> std::optional<int> {
                    if (c.level == 4) return 4;
                    return std::nullopt;
                  });
              return scripted->port();
            },
            [](const std::string& line) { return line.rfind("network Error : ", 0) == 0; }, 2}),
    [](const ::testing::TestParamInfo<FirstConnectionCase>& info) { return info.param.name; });

TEST_F(EventChannelTest, RealBrokerWithTheAgentsLoginLetsItIn) {
  nas::testing::MosquittoBroker broker(
      0, nas::testing::BrokerLogin{site_.options().identifier, site_.options().accessKey});
  startSubscribed(broker);
  EXPECT_TRUE(agent_->running());
}

// The CONNECT the agent must send, written here from the protocol: clean
// session, user name and password flags (0xC2), keep-alive 30.
std::string expectedConnect(const std::string& protocol, int level, const std::string& clientId,
                            const std::string& password) {
  auto text = [](const std::string& s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
  };
  const std::string body = text(protocol) + static_cast<char>(level) + "\xC2" +
                           std::string{'\x00', '\x1E'} + text(clientId) + text(clientId) +
                           text(password);
  return std::string{'\x10', static_cast<char>(body.size())} + body;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

TEST_F(EventChannelTest, FallsBackToLevelThreeAndKeepsItForReconnections) {
  nas::testing::ScriptedBroker broker(
      [](const nas::testing::ConnectPacket& c) -> std::optional<int> {
        if (c.protocolName == "MQTT" && c.level == 4) return 1;  // unacceptable protocol version
        if (c.protocolName == "MQIsdp" && c.level == 3) return 0;
        return 2;
      });
  start(environment(broker.port()));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker.waitForSubacks(1, kWait));

  const std::string& id = site_.options().identifier;
  const std::string& key = site_.options().accessKey;
  auto connects = broker.connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(broker.connectionCount(), 2u);  // a new TCP connection for the second try
  EXPECT_EQ(hex(connects[0].bytes), hex(expectedConnect("MQTT", 4, id, key)));
  EXPECT_EQ(hex(connects[1].bytes), hex(expectedConnect("MQIsdp", 3, id, key)));
  for (const auto& connect : connects) {
    EXPECT_TRUE(connect.wellFormed);
    EXPECT_EQ(connect.flags, 0xC2);
    EXPECT_EQ(connect.keepAlive, 30);
    EXPECT_EQ(connect.clientId, id);
    EXPECT_EQ(connect.username, id);
    EXPECT_EQ(connect.password, key);
  }
  // SUBSCRIBE: message identifier 1, the topic, QoS 1.
  const std::string topicName = topic();
  const std::string subscribe = std::string{'\x82', static_cast<char>(2 + 2 + topicName.size() + 1),
                                            '\x00', '\x01',
                                            '\x00', static_cast<char>(topicName.size())} +
                                topicName + '\x01';
  ASSERT_EQ(broker.subscribes().size(), 1u);
  EXPECT_EQ(hex(broker.subscribes()[0]), hex(subscribe));
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[mqtt][200]Connected"), 1u);

  // A reconnection goes straight to level 3 and subscribes again.
  const std::size_t before = agent_->lines().size();
  broker.dropConnections();
  ASSERT_TRUE(agent_->waitForLine(logEntryStartsWith("[mqtt][500]Connect lost:  "), kWait, before));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait, before));
  ASSERT_TRUE(broker.waitForSubscribes(2, kWait));
  connects = broker.connects();
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_EQ(hex(connects[2].bytes), hex(expectedConnect("MQIsdp", 3, id, key)));
  EXPECT_EQ(hex(broker.subscribes()[1]).substr(12), hex(subscribe).substr(12))
      << "same topic and QoS";
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[mqtt][200]Connected"), 2u);
}

// After a loss the agent tries again at once, then after 1 s, then 2 s;
// refused attempts are not losses, and the connection that finally works
// subscribes again and catches up.
TEST_F(EventChannelTest, ReconnectsAtOnceThenWaitsLongerAfterEachRefusal) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  nas::testing::ScriptedBroker broker(
      [attempts](const nas::testing::ConnectPacket&) -> std::optional<int> {
        const int attempt = (*attempts)++;
        return attempt == 1 || attempt == 2 ? 3 : 0;  // the first two reconnections: unavailable
      });
  // The drop must come after the agent has read the start-up SUBACK (a
  // drop before it is a failed start-up): it says it is ready once it has.
  nas::testing::NotifySocket notify;
  auto env = environment(broker.port());
  env["NOTIFY_SOCKET"] = notify.path();
  start(env);
  ASSERT_TRUE(broker.waitForSubacks(1, kWait));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kWait));
  ASSERT_TRUE(
      notify.waitFor([](const std::string& datagram) { return datagram == "READY=1"; }, kWait));

  const std::size_t before = agent_->lines().size();
  const auto dropped = std::chrono::steady_clock::now();
  broker.dropConnections();
  ASSERT_TRUE(broker.waitForSubacks(2, kWait));
  ASSERT_TRUE(
      agent_->waitForLine(nas::testing::logEntryIs("[ostrevan][200]Fetch Users"), kWait, before));

  const auto connects = broker.connects();
  ASSERT_EQ(connects.size(), 4u);
  const auto first = connects[1].arrived - dropped;
  const auto second = connects[2].arrived - connects[1].arrived;
  const auto third = connects[3].arrived - connects[2].arrived;
  EXPECT_GE(second, 900ms);
  EXPECT_GE(third, 1900ms);
  EXPECT_LT(first, second) << "the first attempt waits for nothing";
  for (const auto& connect : connects) EXPECT_EQ(connect.level, 4);

  const auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countMatching(lines, logEntryStartsWith("[mqtt][500]Connect lost:  ")),
            1u);
  EXPECT_EQ(nas::testing::countEntries(lines, "[mqtt][200]Connected"), 2u);
  EXPECT_TRUE(agent_->running());
}

// The SUBACK's return code decides whether the agent is subscribed: a granted
// QoS (1, or 0 instead of the 1 asked for) is; 0x80, the refusal a broker's
// ACL gives, is not. At start-up a refusal ends the agent like a missing
// SUBACK; after a reconnection it is a lost connection, made again after the
// doubling waits, so the agent never sits connected and deaf.
struct SubackCase {
  const char* name;
  int code;
  bool refused;
};

void PrintTo(const SubackCase& c, std::ostream* os) { *os << c.name; }

class SubackCodeTest : public EventChannelTest, public ::testing::WithParamInterface<SubackCase> {
 protected:
  std::string refusedLine() const {
    return "mqtt: the broker refused the subscription to " + topic() + " (return code 0x80)";
  }
  std::size_t refusedLines(const std::vector<std::string>& lines) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), refusedLine()));
  }
};

TEST_P(SubackCodeTest, AtStartUp) {
  nas::testing::ScriptedBroker broker(
      [](const nas::testing::ConnectPacket&) -> std::optional<int> { return 0; });
  const int code = GetParam().code;
  broker.setSubackPolicy([code](std::size_t) { return code; });
  start(environment(broker.port()));

  if (GetParam().refused) {
    const auto status = agent_->waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
    const auto lines = agent_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), refusedLine());
    EXPECT_EQ(refusedLines(lines), 1u);
    EXPECT_EQ(nas::testing::countMatching(lines, logEntryStartsWith("[mqtt][500]Connect lost: ")),
              0u);
  } else {
    ASSERT_TRUE(broker.waitForSubacks(1, kWait));
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    EXPECT_FALSE(agent_->waitForExit(1500ms)) << "ended although subscribed";
    EXPECT_EQ(refusedLines(agent_->lines()), 0u);
  }
  EXPECT_EQ(broker.connects().size(), 1u);
  EXPECT_EQ(broker.subscribes().size(), 1u);
}

TEST_P(SubackCodeTest, AfterAReconnection) {
  nas::testing::ScriptedBroker broker(
      [](const nas::testing::ConnectPacket&) -> std::optional<int> { return 0; });
  // The start-up subscription is granted; after the drop, the case's code,
  // and when it is a refusal three times, then the grant.
  const int code = GetParam().code;
  const bool refused = GetParam().refused;
  broker.setSubackPolicy([code, refused](std::size_t index) {
    if (index == 0) return 1;
    if (refused && index > 3) return 1;
    return code;
  });
  start(environment(broker.port()));
  ASSERT_TRUE(broker.waitForSubacks(1, kWait));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kWait));

  const std::size_t before = agent_->lines().size();
  const auto dropped = std::chrono::steady_clock::now();
  broker.dropConnections();
  const std::size_t subscriptions = refused ? 5 : 2;
  ASSERT_TRUE(broker.waitForSubacks(subscriptions, kWait));
  // The catch-up sync follows the granted subscription.
  ASSERT_TRUE(
      agent_->waitForLine(nas::testing::logEntryIs("[ostrevan][200]Fetch Users"), kWait, before));
  // A loss is logged on a thread of its own, so its line may follow the
  // next connection's.
  ASSERT_TRUE(nas::testing::eventually(
      [&] {
        const auto now = agent_->lines();
        return nas::testing::countEntries(now, "[mqtt][200]Connected") == subscriptions &&
               nas::testing::countMatching(now, logEntryStartsWith("[mqtt][500]Connect lost: ")) >=
                   subscriptions - 1;
      },
      kWait));

  const auto lines = agent_->lines();
  const auto connects = broker.connects();
  const auto subacks = broker.subackTimes();
  ASSERT_EQ(connects.size(), subscriptions);
  if (refused) {
    EXPECT_LT(connects[1].arrived - dropped, connects[2].arrived - subacks[1])
        << "the first attempt waits for nothing";
  }
  EXPECT_EQ(nas::testing::countMatching(lines, logEntryStartsWith("[mqtt][500]Connect lost: ")),
            subscriptions - 1);
  if (refused) {
    // Each refusal: the plain line, then the loss, then a wait that doubles.
    EXPECT_EQ(refusedLines(lines), 3u);
    EXPECT_EQ(nas::testing::countEntries(lines,
                                         "[mqtt][500]Connect lost:  subscription refused, "
                                         "disconnecting"),
              3u);
    const std::vector<std::chrono::milliseconds> least{900ms, 1900ms, 3900ms};
    for (std::size_t i = 0; i < least.size(); ++i) {
      SCOPED_TRACE("after refusal " + std::to_string(i + 1));
      EXPECT_GE(connects[i + 2].arrived - subacks[i + 1], least[i]);
    }
    std::size_t plain = before, lost = before;
    while (plain < lines.size() && lines[plain] != refusedLine()) ++plain;
    while (lost < lines.size() &&
           !logEntryStartsWith("[mqtt][500]Connect lost:  subscription refused")(lines[lost]))
      ++lost;
    EXPECT_LT(plain, lost) << "the plain line comes first";
  } else {
    EXPECT_EQ(refusedLines(lines), 0u);
  }
  EXPECT_TRUE(agent_->running());
}

INSTANTIATE_TEST_SUITE_P(EventChannel, SubackCodeTest,
                         ::testing::Values(SubackCase{"GrantedQos0", 0x00, false},
                                           SubackCase{"GrantedQos1", 0x01, false},
                                           SubackCase{"Refused", 0x80, true}),
                         [](const ::testing::TestParamInfo<SubackCase>& info) {
                           return info.param.name;
                         });
}  // namespace
