/*
 * Runs whole checks against a simulated router, cloud and portal and judges them from outside: by
 * the lines on stderr, the requests the peers recorded and the flags left in the device table. A
 * test stores records and sets the router's answers, runs checkDeviceAuthStatus, then reads the
 * results. The peers' records add up over a test, so some tests with several cases compare counts
 * from before and after. The redirect fixture puts the router on TLS and adds two foreign peers.
 * The death tests cover set-ups that end the process instead of merely costing the check a list.
 */
#include "check/check_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cloud/client_list_sync.h"
#include "platform/http/url_encoding.h"
#include "router/login_body.h"
#include "router/router_session.h"
#include "sim/recording_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Adds nothing to the shared fixture but a suite name; the redirect fixture and the death tests
// build on it.
class CheckCycleTest : public testing::SiteAgentTest {};

// The three records differ in which router list names them: alice is in the device list alone, bob
// in both, carol in neither. Only alice may get a portal request.
TEST_F(CheckCycleTest, AuthenticatesOnlineDevicesTheRouterDoesNotKnow) {
  // The space and the ampersand show the form encoding: "pa ss&1" has to arrive as "pa+ss%261", or
  // the password would be cut at the ampersand.
  storeDevice("AA:00:00:00:00:01", "alice", "pa ss&1");  // online, not authenticated
  storeDevice("AA:00:00:00:00:02", "bob", "pw2");        // online and authenticated
  storeDevice("AA:00:00:00:00:03", "carol", "pw3");      // not online
  site().router().setOnlineDevices(
      {{"AA:00:00:00:00:01", "10.0.0.11", "a"}, {"AA:00:00:00:00:02", "10.0.0.12", "b"}});
  site().router().setSessions({{0, "AA:00:00:00:00:02", "bob", "10.0.0.12"}});

  std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });

  // The completion line comes last because the check writes it after authenticateOnlineDevices has
  // returned.
  EXPECT_THAT(lines,
              ElementsAre("[local][200]Auth User: alice, Mac: AA:00:00:00:00:01, IP: 10.0.0.11",
                          "[local][200]Complete Check Auth Status"));
  std::vector<sim::PortalRequest> requests = site().portal().requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string redirect = formEncode(agent().config.portal_redirect_url);
  // The raw query is compared, so the order counts: the parameters arrive sorted by name, from
  // fail to usrname, not in the order portalQuery lists them. The redirect URL appears twice, for
  // success and for failure.
  EXPECT_EQ(requests[0].request.rawQuery,
            "fail=" + redirect + "&passwd=pa+ss%261&success=" + redirect +
                "&usrip=10.0.0.11&usrmac=AA%3A00%3A00%3A00%3A00%3A01&usrname=alice");

  Device alice = *device("AA:00:00:00:00:01");
  EXPECT_TRUE(alice.Online);
  // The router has no session for alice, so this mark was set by the check itself after its portal
  // request; bob's comes from the session list.
  EXPECT_TRUE(alice.Auth);
  EXPECT_EQ(alice.IP, "10.0.0.11");
  Device bob = *device("AA:00:00:00:00:02");
  EXPECT_TRUE(bob.Online);
  EXPECT_TRUE(bob.Auth);
  Device carol = *device("AA:00:00:00:00:03");
  EXPECT_FALSE(carol.Online);
  EXPECT_FALSE(carol.Auth);
}

// The half-hourly sync comes on the minute, as checks do: one that swaps
// its new table in while a check waits for the router's session list leaves
// records without the check's marks. The check asks the router again rather
// than send no portal request at all.
TEST_F(CheckCycleTest, ASyncSwappedInDuringTheCheckStillGetsItsDevicesAuthenticated) {
  using namespace std::chrono_literals;
  site().cloud().setClients({{"alice", "pw", sim::expiryText(24h), {"AA:00:00:00:00:01"}}});
  syncNasClients(agent());
  site().router().setOnlineDevices({{"AA:00:00:00:00:01", "10.0.0.11", "a"}});
  // Holds the check at its second router call, after the device list has been applied, which
  // leaves time to swap the table under it.
  site().router().setDelay("ppp_online/show", 1500ms);
  // The check needs a thread of its own so that the sync can run meanwhile. Should the assertion
  // below leave the test early, the future's destructor still waits for the check, which therefore
  // cannot outlive the fixture.
  std::future<CheckSummary> check =
      std::async(std::launch::async, [this] { return checkDeviceAuthStatus(agent()); });
  // Once the session call shows at the router, the check has already read its replacement count
  // and marked the online devices. A sync before that point could be covered by the first round of
  // marks and prove nothing.
  ASSERT_TRUE(nas::testing::eventually(
      [&] { return !site().router().callsTo("ppp_online/show").empty(); }, 10s));
  syncNasClients(agent());  // the same list: a new table of unmarked records
  // The check asks for both lists once more after the swap; that second round need not be held up.
  site().router().setDelay("ppp_online/show", 0ms);
  check.get();
  // One request, not two: the router is asked twice, but the portal requests are collected once,
  // after the second round of marks.
  ASSERT_EQ(site().portal().requests().size(), 1u);
  EXPECT_NE(site().portal().requests()[0].request.rawQuery.find("usrname=alice"),
            std::string::npos);
  EXPECT_TRUE(device("AA:00:00:00:00:01")->Online);
}

// The table is empty here, so the exchanges do not depend on any record. The bodies are compared
// as text, which makes key order and spacing part of what is fixed.
TEST_F(CheckCycleTest, RouterCallBodiesAreExact) {
  checkDeviceAuthStatus(agent());
  std::vector<sim::CallRecord> calls = site().router().calls();
  // One round of marks makes two calls. Their order is fixed too: the check waits for the answer
  // about devices before it asks for sessions.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      calls[0].request.body,
      R"({"action":"show","func_name":"monitor_lanip","param":{"ORDER":"","ORDER_BY":"ip_addr_int",)"
      R"("TYPE":"data,total","limit":"0,100000","orderType":"IP"}})");
  EXPECT_EQ(
      calls[1].request.body,
      R"({"action":"show","func_name":"ppp_online","param":{"FINDS":"username,name,ip_addr,mac,)"
      R"(phone,comment","KEYWORDS":"","ORDER":"","ORDER_BY":"","TYPE":"data,total",)"
      R"("limit":"0,100000"}})");
  for (const sim::CallRecord& call : calls) {
    EXPECT_EQ(call.request.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_TRUE(call.keyAccepted);
    // The cookie has to be the session key and nothing more, without attributes or other cookies
    // from the login.
    EXPECT_EQ(call.cookie, "sess_key=" + call.sessKey);
  }
  EXPECT_THAT(site().portal().requests(), IsEmpty());
}

// resetFlags stores only the two flags again, so the address survives. The router lists nothing
// here, and a remembered address alone earns no portal request.
TEST_F(CheckCycleTest, ResetsFlagsOfDevicesNoLongerListedButKeepsTheirIp) {
  storeDevice("AA:00:00:00:00:01", "alice", "pw", "10.0.0.11", /*online=*/true, /*auth=*/true);
  checkDeviceAuthStatus(agent());
  Device alice = *device("AA:00:00:00:00:01");
  EXPECT_FALSE(alice.Online);
  EXPECT_FALSE(alice.Auth);
  EXPECT_EQ(alice.IP, "10.0.0.11");
  EXPECT_THAT(site().portal().requests(), IsEmpty());
}

// A MAC is compared as plain bytes: alice's key differs from its device row only in case, and
// carol's from her session row, so neither row finds its record.
TEST_F(CheckCycleTest, RowsMatchKeysByteForByteAndRowsWithoutIpGetNoRequest) {
  storeDevice("aa:00:00:00:00:01", "alice");
  storeDevice("AA:00:00:00:00:02", "bob");
  storeDevice("AA:00:00:00:00:03", "carol");
  site().router().setOnlineDevices({{"AA:00:00:00:00:01", "10.0.0.11", ""},    // other case
                                    {"AA:00:00:00:00:02", std::nullopt, ""},   // no ip_addr
                                    {"AA:00:00:00:00:99", "10.0.0.99", ""}});  // unknown
  site().router().setSessions({{0, "aa:00:00:00:00:03", "carol", "10.0.0.13"}});
  checkDeviceAuthStatus(agent());

  EXPECT_FALSE(device("aa:00:00:00:00:01")->Online);
  Device bob = *device("AA:00:00:00:00:02");
  // A row without an address still marks the device online, but the portal request needs an IP, so
  // bob is left unauthenticated.
  EXPECT_TRUE(bob.Online);
  EXPECT_EQ(bob.IP, "");
  EXPECT_FALSE(bob.Auth);
  EXPECT_FALSE(device("AA:00:00:00:00:03")->Auth);
  // The unknown MAC ending in 99 has created no record. Keys sort by byte value, which puts "AA"
  // (0x41) before "aa" (0x61).
  EXPECT_THAT(keys(), ElementsAre("AA:00:00:00:00:02", "AA:00:00:00:00:03", "aa:00:00:00:00:01"));
  EXPECT_THAT(site().portal().requests(), IsEmpty());
}

// One at a time, so that they arrive as started (several at once are
// started in the same order: see portal_sweep_test.cpp).
TEST_F(CheckCycleTest, PortalRequestsInAscendingKeyOrder) {
  reconfigure([](Config& config) { config.portal_concurrency = 1; });
  // The records are stored in one order and listed by the router in another; neither is the
  // ascending one, so the result can only come from the sorting of the keys.
  for (const char* mac : {"CC:00:00:00:00:03", "AA:00:00:00:00:01", "bb:00:00:00:00:02"})
    storeDevice(mac, std::string("user-") + mac);
  site().router().setOnlineDevices({{"bb:00:00:00:00:02", "10.0.0.2", ""},
                                    {"CC:00:00:00:00:03", "10.0.0.3", ""},
                                    {"AA:00:00:00:00:01", "10.0.0.1", ""}});
  checkDeviceAuthStatus(agent());
  std::vector<std::string> macs;
  for (const sim::PortalRequest& request : site().portal().requests())
    macs.push_back(request.param("usrmac"));
  // Byte order again: "CC" starts with 0x43 and "bb" with 0x62, so the upper-case key goes first.
  EXPECT_THAT(macs, ElementsAre("AA:00:00:00:00:01", "CC:00:00:00:00:03", "bb:00:00:00:00:02"));
}

TEST_F(CheckCycleTest, ExpiredSessionGivesOneRetryLineAndOneFreshLogin) {
  checkDeviceAuthStatus(agent());  // logs in once
  ASSERT_EQ(site().router().loginCount(), 1u);
  site().router().expireSession();
  std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  // One retry line although the check makes two calls: the first meets the expired key and logs in
  // again, and the second, made after it, finds the fresh key.
  EXPECT_THAT(lines, ElementsAre("[local][401]Web Login Token Expired, Retry",
                                 "[local][200]Complete Check Auth Status"));
  EXPECT_EQ(site().router().loginCount(), 2u);
}

TEST_F(CheckCycleTest, HeldKeyMeansNoLogin) {
  checkDeviceAuthStatus(agent());
  checkDeviceAuthStatus(agent());
  EXPECT_EQ(site().router().loginCount(), 1u);
  // Two checks of two calls each, all on the key from the first login.
  EXPECT_EQ(site().router().calls().size(), 4u);
}

TEST_F(CheckCycleTest, RouterThatKeepsExpiringIsGivenUpAfterFourAttempts) {
  site().router().setAlwaysExpired(true);
  std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  // Per call: three retry lines and one notice; two calls.
  std::vector<std::string> oneCall(3, "[local][401]Web Login Token Expired, Retry");
  ASSERT_EQ(lines.size(), 9u);
  for (int i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(lines[i], oneCall[0]);
  EXPECT_THAT(lines[3], ::testing::HasSubstr("monitor_lanip"));
  EXPECT_THAT(lines[7], ::testing::HasSubstr("ppp_online"));
  EXPECT_EQ(lines[8], "[local][200]Complete Check Auth Status");
  // Two calls of four attempts each make 8. Every attempt finds its key refused, so each needs a
  // login of its own, which gives 8 logins as well.
  EXPECT_EQ(site().router().calls().size(), 8u);
  EXPECT_EQ(site().router().loginCount(), 8u);
}

TEST_F(CheckCycleTest, RefusedOnlineListMeansNoPortalRequest) {
  // The record starts out online on purpose: the reset clears that flag, and the refused list
  // cannot set it again. Without the reset, a request would go out on stale knowledge.
  storeDevice("AA:00:00:00:00:01", "alice", "pw", "10.0.0.11", true, false);
  site().router().setOnlineDevices({{"AA:00:00:00:00:01", "10.0.0.11", ""}});
  site().router().forceResult("monitor_lanip/show", "40001");
  std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  EXPECT_THAT(lines, ElementsAre("router: monitor_lanip show call refused (Result 40001)",
                                 "[local][200]Complete Check Auth Status"));
  EXPECT_THAT(site().portal().requests(), IsEmpty());
}

TEST_F(CheckCycleTest, RefusedAuthListMeansRequestForEveryOnlineDevice) {
  storeDevice("AA:00:00:00:00:01", "alice");
  site().router().setOnlineDevices({{"AA:00:00:00:00:01", "10.0.0.11", ""}});
  site().router().setSessions({{0, "AA:00:00:00:00:01", "alice", "10.0.0.11"}});
  // alice does have a session, but the check cannot see it. Losing the session list therefore
  // costs a needless portal request, whereas losing the device list stops the requests altogether.
  site().router().forceResult("ppp_online/show", "40001");
  checkDeviceAuthStatus(agent());
  EXPECT_EQ(site().portal().requests().size(), 1u);
}

TEST_F(CheckCycleTest, UnreachablePortalStillLogsAndMarksAuthenticated) {
  storeDevice("AA:00:00:00:00:01", "alice");
  site().router().setOnlineDevices({{"AA:00:00:00:00:01", "10.0.0.11", ""}});
  reconfigure([](Config& config) { config.portal_url = "https://127.0.0.1:1"; });  // closed
  std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  // The Auth User line is written for a request that failed in transport too, so it tells that the
  // request was finished with, not that the portal accepted it.
  EXPECT_THAT(lines,
              ElementsAre("[local][200]Auth User: alice, Mac: AA:00:00:00:00:01, IP: 10.0.0.11",
                          "[local][200]Complete Check Auth Status"));
}

// Neither list arrives, yet the check runs to its end. The flags stored as true do not shield the
// record: resetFlags runs whatever the router answers.
TEST_F(CheckCycleTest, UnreachableRouterWritesTheErrorAndChangesNothing) {
  storeDevice("AA:00:00:00:00:01", "alice", "pw", "10.0.0.11", true, true);
  reconfigure([](Config& config) { config.nas_http_endpoint = "http://127.0.0.1:1"; });
  std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  ASSERT_EQ(lines.size(), 3u);  // the failed login of each call, then the completion line
  EXPECT_THAT(lines[0], ::testing::HasSubstr("127.0.0.1"));
  EXPECT_EQ(lines[2], "[local][200]Complete Check Auth Status");
}

// A list the router refuses leaves the check without it; the refusal shows.
TEST_F(CheckCycleTest, RefusedListsAreReportedByFunctionAndResult) {
  // An exchange is named by function and action, joined by a slash. The answers give Result as a
  // number and as a string, since both forms have to be understood; the last one, a numeric 30000,
  // is a success and must write no line.
  struct Case {
    const char* exchange;
    std::string answer;
    const char* line;  // nullptr: none
  } cases[] = {
      {"monitor_lanip/show", R"({"Result":40001,"ErrMsg":"busy"})",
       "router: monitor_lanip show call refused (Result 40001)"},
      {"ppp_online/show", R"({"Result":"30001"})",
       "router: ppp_online show call refused (Result 30001)"},
      {"monitor_lanip/show", R"({"ErrMsg":"no result here"})",
       "router: monitor_lanip show call refused (no Result)"},
      {"ppp_online/show", "<html>busy</html>", "router: ppp_online show call refused (no Result)"},
      {"ppp_online/show", R"({"Result":30000,"Data":{"data":[]}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + " answering " + c.answer);
    site().router().forceAnswer(c.exchange, c.answer);
    std::vector<std::string> lines = stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
    // Takes the forced answer back, as the next case may force the other list and expects one
    // refusal line, not two.
    site().router().forceAnswer(c.exchange, std::nullopt);
    if (c.line == nullptr) {
      EXPECT_THAT(lines, ElementsAre("[local][200]Complete Check Auth Status"));
    } else {
      EXPECT_THAT(lines, ElementsAre(c.line, "[local][200]Complete Check Auth Status"));
    }
  }
}

// The router over TLS, so that a redirect can also point from https to
// http; alice's device is online and not authenticated, so a check makes
// the login, both calls and one portal request.
class CheckCycleRedirectTest : public CheckCycleTest {
 protected:
  sim::SiteOptions siteOptions() const override {
    sim::SiteOptions options;
    options.routerTls = true;
    return options;
  }
  void SetUp() override {
    // The base has to go first: it brings up the site whose certificates and router are used
    // below.
    CheckCycleTest::SetUp();
    // With the site's own certificates a TLS connection to this peer can succeed, so a count of
    // zero requests means that the redirect was refused, not that the handshake failed.
    otherTls_ = std::make_unique<sim::RecordingPeer>(&site().certificates());
    plain_ = std::make_unique<sim::RecordingPeer>();
    // What another host would hand out, had the agent gone there.
    for (sim::RecordingPeer* peer : {otherTls_.get(), plain_.get()})
      peer->setAnswer(200, {{"Set-Cookie", "sess_key=forged; path=/"}},
                      R"({"Result":10000,"Data":{"data":[]}})");
    storeDevice(kMac, "alice", "alice-pw");
    site().router().setOnlineDevices({{kMac, "10.0.0.11", "a"}});
  }

  // A fresh run: no key held, the device not authenticated at the router.
  std::vector<std::string> check() {
    // The cases share one agent, so each starts from the same state. With a key still held there
    // would be no login to redirect, and a session left for alice would mark her authenticated, so
    // that neither a portal request nor its line would follow.
    agent().router.holdKey("");
    site().router().setSessions({});
    return stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  }

  static constexpr const char* kMac = "AA:00:00:00:00:01";
  const std::string kAuthLine =
      "[local][200]Auth User: alice, Mac: AA:00:00:00:00:01, IP: 10.0.0.11";
  const std::string kDone = "[local][200]Complete Check Auth Status";
  // An https peer of another origin and, below it, a plain http one. Redirects point at them, and
  // their request counts tell whether the agent went there.
  std::unique_ptr<sim::RecordingPeer> otherTls_;
  std::unique_ptr<sim::RecordingPeer> plain_;
};

TEST_F(CheckCycleRedirectTest, RouterRedirectsStayWithTheRouter) {
  const std::string router = site().router().baseUrl();
  const std::string other = otherTls_->baseUrl("localhost");
  const std::string plain = plain_->baseUrl();
  struct Case {
    const char* name;
    const char* exchange;
    int status;
    std::string location;
    std::vector<std::string> lines;
    // Logins the router records during the case. A login redirected within the router counts
    // twice, once as sent and once at its new target. A refused one also gives 2: the login that
    // was redirected, then that of the next call. When a call is redirected, the key is already
    // held, so it stays at 1.
    std::size_t logins;
  } cases[] = {
      {"login, same origin", "login", 307, router + "/Action/login?hop=1", {kAuthLine, kDone}, 2},
      {"login, another host",
       "login",
       307,
       other + "/Action/login",
       // the online list goes without its login; the next call logs in
       {"redirect to another origin refused: " + other + "/Action/login", kDone},
       2},
      {"login, https to http",
       "login",
       308,
       plain + "/Action/login",
       {"redirect from https to http refused: " + plain + "/Action/login", kDone},
       2},
      {"call, same origin",
       "monitor_lanip/show",
       308,
       router + "/Action/call?hop=1",
       {kAuthLine, kDone},
       1},
      {"call, same origin, relative",
       "monitor_lanip/show",
       307,
       "/Action/call?hop=2",
       {kAuthLine, kDone},
       1},
      {"call, another host",
       "monitor_lanip/show",
       307,
       other + "/Action/call",
       {"redirect to another origin refused: " + other + "/Action/call", kDone},
       1},
      {"call, https to http",
       "monitor_lanip/show",
       307,
       plain + "/Action/call",
       {"redirect from https to http refused: " + plain + "/Action/call", kDone},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t loginsBefore = site().router().loginCount();
    std::size_t callsBefore = site().router().callsTo(c.exchange).size();
    // The redirect applies to one exchange, so the followed request, or the next login after a
    // refusal, gets a normal answer.
    site().router().redirectNext(c.exchange, c.status, c.location);
    EXPECT_EQ(check(), c.lines);
    std::vector<sim::LoginRecord> logins = site().router().logins();
    ASSERT_EQ(logins.size() - loginsBefore, c.logins);
    // Read from the expected lines: a refused redirect costs the check its device list, so alice
    // is not online and no Auth User line appears.
    const bool followed = c.lines.front() == kAuthLine;
    if (followed && std::string(c.exchange) == "login") {
      EXPECT_EQ(logins.back().request.target, "/Action/login?hop=1");
      // A 307 or 308 keeps method and body, so the login form has to arrive unchanged at the new
      // target.
      EXPECT_EQ(logins.back().request.body, loginBody(agent().config));
      EXPECT_TRUE(logins.back().credentialsAccepted);
    } else if (followed) {
      std::vector<sim::CallRecord> calls = site().router().callsTo(c.exchange);
      // The call that was answered with the redirect and the one that followed it.
      ASSERT_EQ(calls.size() - callsBefore, 2u);
      // The first 16 characters end just after "hop", which fits both "?hop=1" and "?hop=2".
      EXPECT_EQ(calls.back().request.target.substr(0, 16), "/Action/call?hop");
      EXPECT_TRUE(calls.back().keyAccepted);  // the Cookie went along
      EXPECT_EQ(calls.back().request.body, calls[calls.size() - 2].request.body);
    }
    // The foreign peers offer a session key of their own in Set-Cookie; it must not replace the
    // router's.
    EXPECT_EQ(agent().router.heldKey().find("forged"), std::string::npos);
  }
  // The login's password forms and the session key never left the router.
  EXPECT_EQ(otherTls_->requestCount(), 0u);
  EXPECT_EQ(plain_->requestCount(), 0u);
}

// The portal request has no body and no headers of its own, and a portal
// may well send its client elsewhere: it follows, but never from https to
// http, and takes nothing of its own along.
TEST_F(CheckCycleRedirectTest, PortalRedirectsAreFollowedBare) {
  struct Case {
    const char* name;
    std::string location;
    // Requests per check, the redirected one included: within the portal 1 + 1 = 2, to another
    // host 1 at each, and from https to http just the first, as the hop is refused.
    std::size_t portalRequests, otherTlsRequests;
  } cases[] = {
      {"same origin", site().portal().baseUrl() + "/webradius?hop=1", 2, 0},
      {"another host", otherTls_->baseUrl("localhost") + "/landing", 1, 1},
      {"https to http", plain_->baseUrl() + "/landing", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t portalBefore = site().portal().requestCount();
    std::size_t otherBefore = otherTls_->requestCount();
    site().portal().redirectNext(302, c.location);
    // The lines are the same in all three cases: a portal redirect that is not followed writes no
    // refusal line, unlike the router's.
    EXPECT_THAT(check(), ElementsAre(kAuthLine, kDone));
    EXPECT_EQ(site().portal().requestCount() - portalBefore, c.portalRequests);
    EXPECT_EQ(otherTls_->requestCount() - otherBefore, c.otherTlsRequests);
  }
  std::vector<sim::PortalRequest> portal = site().portal().requests();
  // Index 0 is the first case's redirected request, and index 1 is the same check's request to the
  // new target.
  EXPECT_EQ(portal[1].request.target, "/webradius?hop=1");
  std::vector<sim::ReceivedRequest> elsewhere = otherTls_->requests();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].method, "GET");
  EXPECT_EQ(elsewhere[0].target, "/landing");
  std::vector<std::string> names;
  for (const auto& header : elsewhere[0].headers) names.push_back(header.first);
  // The full set of header names, so a Cookie or a Referer that slipped in would fail the test.
  EXPECT_THAT(names, UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding"));
  EXPECT_EQ(plain_->requestCount(), 0u);
}

using CheckCycleDeathTest = CheckCycleTest;

TEST_F(CheckCycleDeathTest, RefusedLoginEndsTheProcess) {
  // The threadsafe style runs the test again in a fresh process. A bare fork copies the calling
  // thread alone, and a lock that another thread held at that moment would stay locked in the
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  reconfigure([](Config& config) { config.nas_http_password = "wrong"; });
  // The pattern is anchored at the end of stderr, so the message has to be the last output and no
  // completion line may follow. The login runs on the check's helper thread, yet the exit ends the
  // whole process.
  EXPECT_EXIT(checkDeviceAuthStatus(agent()), ::testing::ExitedWithCode(1),
              "\\[local\\]\\[422\\]Web Password Wrong\n$");
}

TEST_F(CheckCycleDeathTest, LoginWithoutKeyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Neither cookie counts as the session key: one has another name, and the other differs from
  // sess_key in case.
  site().router().setLoginCookies({"other=1", "SESS_KEY=abc"});
  EXPECT_EXIT(checkDeviceAuthStatus(agent()), ::testing::ExitedWithCode(1),
              "\\[local\\]\\[500\\]Nas Login Fail\\.\n$");
}

// An endpoint from which no request can be built ends the process, whereas one that is well formed
// but unreachable only costs the check its lists.
TEST_F(CheckCycleDeathTest, EndpointThatIsNoUrlEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  reconfigure([](Config& config) { config.nas_http_endpoint = ""; });
  EXPECT_EXIT(checkDeviceAuthStatus(agent()), ::testing::ExitedWithCode(1),
              "\\[local\\]\\[500\\]Init Request Error\n$");
}

}  // namespace
}  // namespace nas
