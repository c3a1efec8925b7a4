// The whole start-up of the built agent against the simulated site and a
// real broker: client-list sync, router login, the two router calls, the
// portal requests, the broker connection and subscription; and the ways the
// router login ends it (refused, no session key) or has to be repeated
// (session expired during the first check). Judged by the exact bytes that
// reached the peers, the log and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/digest.h"
#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

const std::string kAliceName = "Alice \xC3\x9Cn\xC3\xAF";  // "Alice Ünï"
const std::string kAlicePassword = "p\xC3\xA4 ss+/=~._-";  // "pä ss+/=~._-"
const std::string kBobPassword = "b&b pw";
const std::string kCarolPassword = "carol-pw";

const std::string kOnlineDevicesBody =
    R"({"action":"show","func_name":"monitor_lanip","param":{"ORDER":"","ORDER_BY":"ip_addr_int",)"
    R"("TYPE":"data,total","limit":"0,100000","orderType":"IP"}})";
const std::string kAuthUsersBody =
    R"({"action":"show","func_name":"ppp_online","param":{"FINDS":"username,name,ip_addr,mac,)"
    R"(phone,comment","KEYWORDS":"","ORDER":"","ORDER_BY":"","TYPE":"data,total",)"
    R"("limit":"0,100000"}})";

class StartupCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string expiry = sim::expiryText(24h);
    // Listed neither in key order nor in the router's order, so that the
    // portal order can only come from the table's keys.
    site_.cloud().setClients({
        {"bob", kBobPassword, expiry, {"02:00:00:00:00:b1"}},
        {kAliceName,
         kAlicePassword,
         expiry,
         {"02:00:00:00:00:a2", "02:00:00:00:00:a1", "02:00:00:00:00:a3"}},
        {"carol", kCarolPassword, expiry, {"02:00:00:00:00:c1"}},
    });
    site_.router().setOnlineDevices({
        {"02:00:00:00:00:b1", "192.168.10.31", "bob-laptop"},
        {"02:00:00:00:00:a3", std::nullopt, "alice-watch"},  // no IP: no portal request
        {"02:00:00:00:00:a1", "192.168.10.21", "alice-phone"},
        {"02:00:00:00:00:a2", "192.168.10.22", "alice-tablet"},
        {"02:00:00:00:00:ff", "192.168.10.99", "stranger"},  // not a client's
    });
    // Already authenticated: no portal request.
    site_.router().setSessions({{700, "02:00:00:00:00:a2", kAliceName, "192.168.10.22"}});
  }

  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(*agent_, site_, clientSecrets());
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  std::vector<nas::testing::Secret> clientSecrets() const {
    std::vector<nas::testing::Secret> secrets{{"client password", kAlicePassword},
                                              {"client password", kBobPassword},
                                              {"client password", kCarolPassword}};
    for (const auto& extra : extraSecrets_) secrets.push_back(extra);
    return secrets;
  }

  std::map<std::string, std::string> environment() const {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "";  // only the start-up check
    return env;
  }

  void start(const std::map<std::string, std::string>& env) {
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  }

  // Waits for the subscription to reach the broker, which is the last thing
  // start-up does.
  void waitUntilSubscribed() {
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  }

  bool brokerSawAClient() const {
    for (const auto& line : broker_.logLines()) {
      if (line.find("New client connected") != std::string::npos) return true;
    }
    return false;
  }

  std::string redirectEncoded() const {
    return "https%3A%2F%2F127.0.0.1%3A" + std::to_string(site_.portal().port()) + "%2Fdone";
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::vector<nas::testing::Secret> extraSecrets_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(StartupCheckTest, RunsSyncLoginCheckPortalAndSubscribesInOrder) {
  start(environment());
  waitUntilSubscribed();
  EXPECT_TRUE(
      broker_.waitForLog("orv_nas_events/" + site_.options().identifier + " (QoS 1)", kWait));

  // The log, every line of it, up to the connection.
  EXPECT_EQ(
      nas::testing::messagesOf(agent_->lines()),
      (std::vector<std::string>{
          nas::testing::kClearTextRouterMessage,
          "[ostrevan][200]Fetch Users",
          "[local][200]Sync Mac To DB",
          nas::testing::kNoPeriodicCheckMessage,
          "[local][200]Auth User: " + kAliceName + ", Mac: 02:00:00:00:00:a1, IP: 192.168.10.21",
          "[local][200]Auth User: bob, Mac: 02:00:00:00:00:b1, IP: 192.168.10.31",
          "[local][200]Complete Check Auth Status",
          "[mqtt][200]Connected",
      }));

  // One login, with the password in both of the router's forms, computed
  // here with OpenSSL.
  const auto& credentials = site_.options().router;
  const auto logins = site_.router().logins();
  ASSERT_EQ(logins.size(), 1u);
  const auto& login = logins.front();
  EXPECT_TRUE(login.credentialsAccepted);
  EXPECT_EQ(login.request.method, "POST");
  EXPECT_EQ(login.request.target, "/Action/login");
  EXPECT_EQ(login.request.header("Content-Type"), "application/json");
  EXPECT_EQ(login.request.body,
            R"({"pass":")" + sim::base64(credentials.loginPrefix + credentials.password) +
                R"(","passwd":")" + sim::md5Hex(credentials.password) +
                R"(","remember_password":"","username":")" + credentials.username + R"("})");
  ASSERT_EQ(login.issuedKeys.size(), 1u);

  // The two calls, byte for byte, with the key of that login.
  const auto calls = site_.router().calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"monitor_lanip/show", kOnlineDevicesBody}, {"ppp_online/show", kAuthUsersBody}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(calls[i].exchange(), expected[i].first);
    EXPECT_EQ(calls[i].request.method, "POST");
    EXPECT_EQ(calls[i].request.target, "/Action/call");
    EXPECT_EQ(calls[i].request.body, expected[i].second);
    EXPECT_EQ(calls[i].request.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(calls[i].cookie, "sess_key=" + login.issuedKeys.front());
    EXPECT_TRUE(calls[i].keyAccepted);
  }
  EXPECT_TRUE(site_.router().strayRequests().empty());

  // The portal requests, queries form-encoded, names sorted. The two go out
  // at once on connections of their own, so the portal may see either
  // first (the order they are started in is the sweep tests' matter): the
  // requests are compared in the order of their queries.
  auto portal = site_.portal().requests();
  ASSERT_EQ(portal.size(), 2u);
  std::sort(portal.begin(), portal.end(),
            [](const auto& a, const auto& b) { return a.request.rawQuery < b.request.rawQuery; });
  std::vector<std::string> queries{
      "fail=" + redirectEncoded() + "&passwd=p%C3%A4+ss%2B%2F%3D~._-&success=" + redirectEncoded() +
          "&usrip=192.168.10.21&usrmac=02%3A00%3A00%3A00%3A00%3Aa1&usrname=Alice+%C3%9Cn%C3%AF",
      "fail=" + redirectEncoded() + "&passwd=b%26b+pw&success=" + redirectEncoded() +
          "&usrip=192.168.10.31&usrmac=02%3A00%3A00%3A00%3A00%3Ab1&usrname=bob",
  };
  std::sort(queries.begin(), queries.end());
  for (std::size_t i = 0; i < portal.size(); ++i) {
    EXPECT_EQ(portal[i].request.method, "GET");
    EXPECT_EQ(portal[i].request.path, "/webradius");
    EXPECT_EQ(portal[i].request.rawQuery, queries[i]);
    EXPECT_EQ(portal[i].request.body, "");
    EXPECT_TRUE(portal[i].accepted);
  }
  EXPECT_TRUE(site_.portal().strayRequests().empty());

  // The site now counts the two as authenticated, and the agent is running.
  EXPECT_TRUE(site_.router().hasSessionFor("02:00:00:00:00:a1"));
  EXPECT_TRUE(site_.router().hasSessionFor("02:00:00:00:00:b1"));
  EXPECT_FALSE(site_.router().hasSessionFor("02:00:00:00:00:a3"));
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(site_.router().loginCount(), 1u);
}

// A login the router refuses, or accepts without a usable session key, ends
// the agent during the first check: nothing after the line, no router call,
// no broker connection.
struct FatalLoginCase {
  const char* name;
  std::function<void(sim::FakeRouter&, std::map<std::string, std::string>&)> script;
  const char* lastMessage;
};

void PrintTo(const FatalLoginCase& c, std::ostream* os) { *os << c.name; }

class FatalLoginTest : public StartupCheckTest,
                       public ::testing::WithParamInterface<FatalLoginCase> {};

TEST_P(FatalLoginTest, EndsTheAgentBeforeAnyCallOrBrokerContact) {
  auto env = environment();
  GetParam().script(site_.router(), env);
  extraSecrets_.push_back({"tried password", env["NAS_HTTP_PASSWORD"]});
  start(env);

  const auto status = agent_->waitForExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  EXPECT_EQ(
      nas::testing::messagesOf(agent_->lines()),
      (std::vector<std::string>{nas::testing::kClearTextRouterMessage, "[ostrevan][200]Fetch Users",
                                "[local][200]Sync Mac To DB", nas::testing::kNoPeriodicCheckMessage,
                                GetParam().lastMessage}));
  EXPECT_EQ(site_.router().loginCount(), 1u);
  EXPECT_TRUE(site_.router().calls().empty());
  EXPECT_EQ(site_.portal().requestCount(), 0u);
  EXPECT_FALSE(brokerSawAClient());
}

INSTANTIATE_TEST_SUITE_P(
    StartupCheck, FatalLoginTest,
    ::testing::Values(
        FatalLoginCase{
            "WrongPassword",
            [](sim::FakeRouter&, auto& env) { env["NAS_HTTP_PASSWORD"] = "not-the-router-secret"; },
            "[local][422]Web Password Wrong"},
        FatalLoginCase{"WrongUser",
                       [](sim::FakeRouter&, auto& env) { env["NAS_HTTP_USERNAME"] = "guest"; },
                       "[local][422]Web Password Wrong"},
        FatalLoginCase{"ResultMissing",
                       [](sim::FakeRouter& router, auto&) {
                         router.setLoginRawBody(R"({"ErrMsg":"Success"})");
                       },
                       "[local][422]Web Password Wrong"},
        FatalLoginCase{"NoCookie",
                       [](sim::FakeRouter& router, auto&) { router.setLoginCookies({}); },
                       "[local][500]Nas Login Fail."},
        FatalLoginCase{"CookieNameInCapitals",
                       [](sim::FakeRouter& router, auto&) {
                         router.setLoginCookies({"SESS_KEY={key}; path=/"});
                       },
                       "[local][500]Nas Login Fail."},
        FatalLoginCase{
            "EmptyCookie",
            [](sim::FakeRouter& router, auto&) { router.setLoginCookies({"sess_key=; path=/"}); },
            "[local][500]Nas Login Fail."}),
    [](const ::testing::TestParamInfo<FatalLoginCase>& info) { return info.param.name; });

// The session key runs out during the first check: the call that meets it
// logs one retry line, logs in again and is repeated with the new key.
struct ExpiryCase {
  const char* name;
  // The exchange held back while the key handed out so far is expired, so
  // that the next call carrying it meets the expiry.
  const char* heldExchange;
  // What the router saw: exchange and which login's key it carried.
  std::vector<std::pair<std::string, std::size_t>> calls;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class SessionExpiryTest : public StartupCheckTest,
                          public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(SessionExpiryTest, LogsOneRetryAndLogsInOnceMore) {
  site_.router().setNeverAnswer(GetParam().heldExchange, true);
  start(environment());
  ASSERT_TRUE(site_.router().waitForHeld(1, kWait));
  site_.router().expireSession();
  site_.router().setNeverAnswer(GetParam().heldExchange, false);
  waitUntilSubscribed();

  const auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][401]Web Login Token Expired, Retry"), 1u);
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Complete Check Auth Status"), 1u);
  // The check went on as if nothing happened.
  EXPECT_EQ(site_.portal().requestCount(), 2u);
  const auto logins = site_.router().logins();
  ASSERT_EQ(logins.size(), 2u);
  ASSERT_EQ(logins[0].issuedKeys.size(), 1u);
  ASSERT_EQ(logins[1].issuedKeys.size(), 1u);

  const auto calls = site_.router().calls();
  ASSERT_EQ(calls.size(), GetParam().calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [exchange, login] = GetParam().calls[i];
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(calls[i].exchange(), exchange);
    EXPECT_EQ(calls[i].sessKey, logins[login].issuedKeys.front());
  }
}

INSTANTIATE_TEST_SUITE_P(
    StartupCheck, SessionExpiryTest,
    ::testing::Values(
        // The key expires before the first call is made.
        ExpiryCase{"AtOnlineDevices",
                   "login",
                   {{"monitor_lanip/show", 0}, {"monitor_lanip/show", 1}, {"ppp_online/show", 1}}},
        // The key expires between the two calls.
        ExpiryCase{"AtAuthenticatedUsers",
                   "monitor_lanip/show",
                   {{"monitor_lanip/show", 0}, {"ppp_online/show", 0}, {"ppp_online/show", 1}}}),
    [](const ::testing::TestParamInfo<ExpiryCase>& info) { return info.param.name; });

}  // namespace
