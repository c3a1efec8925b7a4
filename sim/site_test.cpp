// The fake site behaves like the real peers where the agent's tests rely on
// it: the router's login check and session keys, its listings and kick, the
// portal turning a request into a router session, the cloud's answer bytes.
#include "sim/site.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/digest.h"
#include "sim/gzip.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Fixed digests of the default credentials, made outside this code.
constexpr char kPassOfDefault[] = "c2uxCD6mTJYjzBRpgr0oHZOrKOD=";  // base64("sima_01router-secret")
constexpr char kPasswdOfDefault[] = "09b05af8c693ad6a8b13abe67ccb9291";  // md5("router-secret")

// The login tests send these two constants as literals, so a fault in base64 or md5Hex shows up
// here and not as a puzzling login refusal.
TEST(DigestTest, MatchesKnownValues) {
  EXPECT_EQ(base64("sima_01router-secret"), kPassOfDefault);
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("sima_01"), "c2ltYV8wMQ==");
  EXPECT_EQ(md5Hex("router-secret"), kPasswdOfDefault);
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// Puts the values into the JSON text unescaped, so they must hold no quote or backslash.
std::string loginBody(const std::string& pass, const std::string& passwd,
                      const std::string& username) {
  return R"({"pass":")" + pass + R"(","passwd":")" + passwd +
         R"(","remember_password":"","username":")" + username + R"("})";
}

// GoogleTest builds a new fixture for each test, so every test has its own Site and can compare
// exact counts of logins, calls and requests.
class SiteTest : public ::testing::Test {
 protected:
  // A new client per call carries no cookie over, so a session key counts just where call() passes
  // it.
  httplib::Client router() { return httplib::Client(site_.router().baseUrl()); }

  // Trusts the site's throw-away CA and keeps verification on, so a failed TLS handshake shows as
  // a missing result.
  httplib::Client https(const std::string& baseUrl) {
    httplib::Client client(baseUrl);
    client.set_ca_cert_path(site_.caFile().c_str());
    client.enable_server_certificate_verification(true);
    return client;
  }

  // Logs in with the right credentials and returns the session key.
  std::string login() {
    auto res = router().Post("/Action/login", loginBody(kPassOfDefault, kPasswdOfDefault, "admin"),
                             "application/json");
    EXPECT_TRUE(res);
    // ASSERT macros cannot be used in a function that returns a value, so a missing response is
    // handled here before it is dereferenced.
    if (!res) return {};
    const std::string cookie = res->get_header_value("Set-Cookie");
    const std::string prefix = "sess_key=";
    EXPECT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
    // Takes the text between the prefix and the first semicolon: in "sess_key=abc; path=/" the
    // prefix is 9 long and the semicolon is at 12, so 3 characters, "abc", are kept.
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }

  Json call(const std::string& key, const std::string& body) {
    httplib::Headers headers{{"Cookie", "sess_key=" + key}};
    auto res = router().Post("/Action/call", headers, body, "application/json; charset=UTF-8");
    EXPECT_TRUE(res);
    // The false turns parse exceptions off: a malformed body comes back as a discarded value, and
    // a request without a response as null.
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }

  Site site_;
};

// One login attempt: the body to send, the Result code expected back, and whether a Set-Cookie
// header must come with it.
struct LoginCase {
  const char* name;
  std::string body;
  int result;
  bool cookie;
};

// Each refused JSON body differs from the right one in a single field, which shows that pass,
// passwd and username are each checked.
TEST_F(SiteTest, RouterLoginChecksEveryCredential) {
  const LoginCase cases[] = {
      {"right", loginBody(kPassOfDefault, kPasswdOfDefault, "admin"), 10000, true},
      {"wrong password digest", loginBody(kPassOfDefault, md5Hex("other"), "admin"), 10001, false},
      {"prefix missing", loginBody(base64("router-secret"), kPasswdOfDefault, "admin"), 10001,
       false},
      {"wrong user", loginBody(kPassOfDefault, kPasswdOfDefault, "root"), 10001, false},
      {"not JSON", "pass=x", 10001, false},
  };
  for (const auto& c : cases) {
    auto res = router().Post("/Action/login", c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(Json::parse(res->body)["Result"], c.result) << c.name;
    EXPECT_EQ(res->has_header("Set-Cookie"), c.cookie) << c.name;
  }
  const auto logins = site_.router().logins();
  // Refused attempts are logged too, even the body that is not JSON, so the log has one entry per
  // case and the indexes match.
  ASSERT_EQ(logins.size(), std::size(cases));
  EXPECT_EQ(logins[0].request.body, cases[0].body);
  EXPECT_TRUE(logins[0].credentialsAccepted);
  EXPECT_EQ(logins[0].issuedKeys.size(), 1u);
  EXPECT_FALSE(logins[1].credentialsAccepted);
}

// Walks a key through its life: an unknown key gets 10014, a fresh one 30000, the same one after
// expireSession 10014 again, and a new login restores access.
TEST_F(SiteTest, CallsNeedACurrentSessionKey) {
  const std::string show = R"({"action":"show","func_name":"monitor_lanip","param":{}})";
  EXPECT_EQ(call("unknown", show)["Result"], 10014);
  const std::string key = login();
  EXPECT_EQ(call(key, show)["Result"], 30000);
  site_.router().expireSession();
  EXPECT_EQ(call(key, show)["Result"], 10014);
  const std::string fresh = login();
  EXPECT_EQ(call(fresh, show)["Result"], 30000);

  const auto calls = site_.router().calls();
  // Refused calls are logged as well. Entries 1 and 2 carry the same key on either side of
  // expireSession, so they differ in keyAccepted.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].request.body, show);
  EXPECT_EQ(calls[1].cookie, "sess_key=" + key);
  EXPECT_TRUE(calls[1].keyAccepted);
  EXPECT_FALSE(calls[2].keyAccepted);
  EXPECT_EQ(calls[1].exchange(), "monitor_lanip/show");
}

TEST_F(SiteTest, RouterListsLanDevicesAndFindsAndKicksSessions) {
  site_.router().setOnlineDevices(
      {{"AA:00:00:00:00:01", "192.168.1.20", "phone"}, {"aa:00:00:00:00:02", std::nullopt, ""}});
  // The returned id is the one the listing shows, and the kick requests below are built from it.
  const auto first = site_.router().addSession({0, "AA:00:00:00:00:01", "alice", "192.168.1.20"});
  site_.router().addSession({0, "bb:00:00:00:00:09", "bob", "192.168.1.30"});
  const std::string key = login();

  const Json lan = call(key, R"({"action":"show","func_name":"monitor_lanip","param":{}})");
  ASSERT_EQ(lan["Data"]["data"].size(), 2u);
  EXPECT_EQ(lan["Data"]["total"], 2);
  EXPECT_EQ(lan["Data"]["data"][0]["mac"], "AA:00:00:00:00:01");
  EXPECT_EQ(lan["Data"]["data"][0]["ip_addr"], "192.168.1.20");
  // The address as one number, first octet highest: 192*16777216 + 168*65536 + 1*256 + 20 =
  // 3232235796. That is beyond a signed 32-bit int, hence the unsigned literal.
  EXPECT_EQ(lan["Data"]["data"][0]["ip_addr_int"], 3232235796u);
  // A device without an address has no ip_addr key at all, not an empty or null one.
  EXPECT_FALSE(lan["Data"]["data"][1].contains("ip_addr"));

  const Json all =
      call(key, R"({"action":"show","func_name":"ppp_online","param":{"KEYWORDS":""}})");
  // An empty keyword matches every session.
  EXPECT_EQ(all["Data"]["data"].size(), 2u);
  // Keyword search ignores letter case.
  const Json found = call(
      key,
      R"({"action":"show","func_name":"ppp_online","param":{"KEYWORDS":"aa:00:00:00:00:01"}})");
  ASSERT_EQ(found["Data"]["data"].size(), 1u);
  EXPECT_EQ(found["Data"]["data"][0]["id"], first);
  EXPECT_EQ(found["Data"]["data"][0]["username"], "alice");
  // The search spans the user name and address too: a session whose user
  // is named like a MAC is found by a search for that MAC.
  site_.router().addSession({0, "cc:00:00:00:00:05", "AA:00:00:00:00:01 notes", "192.168.1.40"});
  const Json lookalike = call(
      key,
      R"({"action":"show","func_name":"ppp_online","param":{"KEYWORDS":"aa:00:00:00:00:01"}})");
  // Alice matches by MAC and the new session by user name, so a hit alone does not prove whose
  // session it is; the mac field has to be compared.
  ASSERT_EQ(lookalike["Data"]["data"].size(), 2u);
  EXPECT_EQ(lookalike["Data"]["data"][1]["mac"], "cc:00:00:00:00:05");
  EXPECT_EQ(
      call(key,
           R"({"action":"show","func_name":"ppp_online","param":{"KEYWORDS":"1.40"}})")["Data"]
                                                                                       ["data"]
                                                                                           .size(),
      1u);

  // The id must be a JSON integer, as the real router wants it.
  const std::string quoted = R"({"action":"kick","func_name":"ppp_online","param":{"id":")" +
                             std::to_string(first) + "\"}}";
  EXPECT_NE(call(key, quoted)["Result"], 30000);
  // The result code alone would not show that the refused kick left the session in place.
  EXPECT_TRUE(site_.router().hasSessionFor("AA:00:00:00:00:01"));
  const std::string kick =
      R"({"action":"kick","func_name":"ppp_online","param":{"id":)" + std::to_string(first) + "}}";
  EXPECT_EQ(call(key, kick)["Result"], 30000);
  EXPECT_FALSE(site_.router().hasSessionFor("AA:00:00:00:00:01"));
  // Kicking by id must leave the other sessions alone.
  EXPECT_TRUE(site_.router().hasSessionFor("bb:00:00:00:00:09"));
}

TEST_F(SiteTest, RouterReportsItsSessionsAndCanIgnoreKicks) {
  std::vector<std::pair<std::string, FakeRouter::SessionChange>> seen;
  site_.router().setSessionObserver(
      [&](const AuthSession& session, FakeRouter::SessionChange change) {
        seen.emplace_back(session.mac, change);
      });
  const auto id = site_.router().addSession({0, "aa:00:00:00:00:01", "alice", "192.168.1.20"});
  const std::string key = login();
  const std::string kick =
      R"({"action":"kick","func_name":"ppp_online","param":{"id":)" + std::to_string(id) + "}}";

  // A lying router: success, and the session stays.
  site_.router().setKicksIgnored(true);
  // An ignored kick gives the same code as a real one, so the difference shows in the session list
  // and in what the observer is told.
  EXPECT_EQ(call(key, kick)["Result"], 30000);
  EXPECT_TRUE(site_.router().hasSessionFor("aa:00:00:00:00:01"));
  site_.router().setKicksIgnored(false);
  EXPECT_EQ(call(key, kick)["Result"], 30000);
  EXPECT_FALSE(site_.router().hasSessionFor("aa:00:00:00:00:01"));
  using Change = FakeRouter::SessionChange;
  // The comparison is exact: one entry each for the add, the ignored kick and the real kick, and
  // none for the login in between.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Change>>{
                      {"aa:00:00:00:00:01", Change::kAdded},
                      {"aa:00:00:00:00:01", Change::kKickIgnored},
                      {"aa:00:00:00:00:01", Change::kKicked}}));

  // A second login of a MAC takes the place of its session, and says so
  // after the new one.
  seen.clear();
  const auto first = site_.router().addSession({0, "cc:00:00:00:00:03", "carol", "192.168.1.22"});
  const auto second = site_.router().addSession({0, "cc:00:00:00:00:03", "carol", "192.168.1.22"});
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Change>>{
                      {"cc:00:00:00:00:03", Change::kAdded},
                      {"cc:00:00:00:00:03", Change::kAdded},
                      {"cc:00:00:00:00:03", Change::kReplaced}}));
  ASSERT_EQ(site_.router().sessions().size(), 1u);
  // The survivor is the newer session. Its id differs from the first, so an id kept from the
  // replaced session does not name this one.
  EXPECT_EQ(site_.router().sessions()[0].id, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(site_.router().endSessionsFor("cc:00:00:00:00:03"), 1u);

  // A device leaving the LAN takes its sessions along.
  site_.router().addSession({0, "bb:00:00:00:00:02", "bob", "192.168.1.21"});
  EXPECT_EQ(site_.router().endSessionsFor("bb:00:00:00:00:02"), 1u);
  // The return value counts the sessions ended, so repeating the call gives 0.
  EXPECT_EQ(site_.router().endSessionsFor("bb:00:00:00:00:02"), 0u);
  EXPECT_TRUE(site_.router().sessions().empty());
}

TEST_F(SiteTest, CloudCanAnswerWithTheListAsItStoodOnArrival) {
  site_.cloud().setClients({{"alice", "pw", "2031-01-02 03:04:05", {"m1"}}});
  std::vector<std::tuple<int, bool, bool>> answers;
  // Guards answers, which the observer may fill from a thread of the cloud while the test thread
  // reads it.
  std::mutex answersMutex;
  site_.cloud().setAnswerObserver([&](int status, bool scriptedJson, bool asOfArrival) {
    std::lock_guard lock(answersMutex);
    answers.emplace_back(status, scriptedJson, asOfArrival);
  });
  for (bool asOfArrival : {true, false}) {
    SCOPED_TRACE(asOfArrival);
    // Puts m1 back, since the pass before left the list at m2.
    site_.cloud().setClients({{"alice", "pw", "2031-01-02 03:04:05", {"m1"}}});
    site_.cloud().setAnswerAsOfArrival(asOfArrival);
    site_.cloud().setNeverAnswer(true);
    const std::size_t before = site_.cloud().requestCount();
    std::optional<httplib::Result> result;
    // Get blocks while the answer is held, so it needs a thread of its own; result is read after
    // the join.
    std::thread caller(
        [&] { result.emplace(https(site_.cloud().baseUrl()).Get("/callback/client")); });
    // The request must have arrived while the list still said m1. Changing the list before this
    // wait would make the outcome a matter of timing.
    ASSERT_TRUE(site_.cloud().waitForHeld(1, 10s));
    ASSERT_EQ(site_.cloud().requestCount(), before + 1);
    // The list changes while the answer is held back.
    site_.cloud().setClients({{"alice", "pw", "2031-01-02 03:04:05", {"m2"}}});
    site_.cloud().setNeverAnswer(false);
    caller.join();
    ASSERT_TRUE(result && *result);
    // The first pass must find m1, the list on arrival; the second must not, as its answer is made
    // from the list at release, which holds m2.
    EXPECT_EQ((*result)->body.find("\"m1\"") != std::string::npos, asOfArrival) << (*result)->body;
  }
  site_.cloud().setHttpStatus(503);
  site_.cloud().setRawBody("<html>503</html>");
  // The result is true once a response arrives, whatever its status, so a 503 passes here.
  ASSERT_TRUE(https(site_.cloud().baseUrl()).Get("/callback/client"));
  std::lock_guard lock(answersMutex);
  // The raw 503 body is reported as not scripted JSON and not as of arrival, after one entry for
  // each pass of the loop.
  EXPECT_EQ(answers, (std::vector<std::tuple<int, bool, bool>>{
                         {200, true, true}, {200, true, false}, {503, false, false}}));
}

TEST_F(SiteTest, AcceptedPortalRequestAuthenticatesTheDeviceAtTheRouter) {
  site_.portal().addAccount("alice", "p w&1");
  auto client = https(site_.portal().baseUrl());
  client.set_url_encode(false);  // the query goes out as written here
  const std::string wrong = "/webradius?passwd=nope&usrip=10.0.0.9&usrmac=02%3A01&usrname=alice";
  // This shows that the portal responded, not that it accepted; the refusal is seen in the missing
  // router session.
  ASSERT_TRUE(client.Get(wrong));
  EXPECT_FALSE(site_.router().hasSessionFor("02:01"));

  // Form encoding: "p+w%261" decodes to "p w&1", with + as a space and %26 as the ampersand, and
  // "02%3A01" to "02:01".
  const std::string query = "fail=x&passwd=p+w%261&usrip=10.0.0.9&usrmac=02%3A01&usrname=alice";
  ASSERT_TRUE(client.Get("/webradius?" + query));
  const auto requests = site_.portal().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].accepted);
  EXPECT_TRUE(requests[1].accepted);
  // The query is kept undecoded, so tests can check the exact bytes and parameter order the agent
  // sent, while param() gives decoded values.
  EXPECT_EQ(requests[1].request.rawQuery, query);
  EXPECT_EQ(requests[1].param("passwd"), "p w&1");
  const auto sessions = site_.router().sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].mac, "02:01");
  EXPECT_EQ(sessions[0].username, "alice");
  EXPECT_EQ(sessions[0].ip, "10.0.0.9");
}

TEST_F(SiteTest, CloudAnswersScriptedBytesPlainOrCompressed) {
  site_.cloud().setClients({{"alice", "pw", "2031-01-02 03:04:05", {"m1"}, true}});
  // The argument is raw JSON text, so the inner quotes make code the string "200" in the body and
  // not a number.
  site_.cloud().setCodeJson("\"200\"");
  const std::string expected =
      R"({"code":"200","msg":"success","data":[{"name":"alice","password":"pw","expired_at":"2031-01-02 03:04:05","mac":"m1"}]})";
  for (bool gzip : {false, true}) {
    // Both passes send the same Accept-Encoding, so this switch alone decides whether the body is
    // compressed.
    site_.cloud().setGzip(gzip);
    auto client = https(site_.cloud().baseUrl());
    // Otherwise httplib would unpack the body and the compressed bytes could not be compared.
    client.set_decompress(false);
    auto res =
        client.Get("/callback/client", {{"Identifier", "id-1"}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), gzip ? "gzip" : "");
    // Compares bytes, so key order and spacing count; with gzip on, the body must differ from the
    // plain text.
    EXPECT_EQ(res->body == expected, !gzip);
    if (gzip) {
      // Holds as long as gzipCompress gives the same bytes for the same input.
      EXPECT_EQ(res->body, gzipCompress(expected));
    }
  }
  const auto requests = site_.cloud().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Identifier"), "id-1");
  EXPECT_EQ(requests[0].target, "/callback/client");
}

TEST(FakeCloudTest, HeldAnswerIsReleasedWhenTheCloudStops) {
  Site site;
  site.cloud().setNeverAnswer(true);
  std::optional<httplib::Result> result;
  std::thread caller([&] {
    httplib::Client client(site.cloud().baseUrl());
    client.set_ca_cert_path(site.caFile().c_str());
    // Longer than the 10 s wait below, so that the client does not give up before the cloud is
    // stopped.
    client.set_read_timeout(60s);
    result.emplace(client.Get("/callback/client"));
  });
  ASSERT_TRUE(site.cloud().waitForHeld(1, 10s));
  // Site's destructor calls beginStop again on the same cloud, so a second call has to be
  // harmless.
  site.cloud().beginStop();
  caller.join();
  // Asks just that Get returned; whether it got a response or an error is left open.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(site.cloud().requestCount(), 1u);
}

}  // namespace
}  // namespace sim
