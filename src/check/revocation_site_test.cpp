// A revocation is never lost: an event's kicks are made outside the device
// table, overlapped when configured, stopped early on a dead router, kept
// pending until they take and confirmed by the router's authenticated-user
// list, at the next check or on the pending-kick timer. Against the
// simulated router over real HTTPS, in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "check/check_cycle.h"
#include "cloud/client_list_sync.h"
#include "cloud/event_handler.h"
#include "router/kick_run.h"
#include "sim/recording_peer.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kWait = 30s;

// "AA:00:00:00:00:01", ... in ascending key order.
std::string macNumber(int n) {
  char text[24];
  std::snprintf(text, sizeof text, "AA:00:00:00:00:%02X", n);
  return text;
}

class RevocationTest : public testing::SiteAgentTest {
 protected:
  // alice holds `count` devices, each with one authenticated session.
  void giveAlice(int count) {
    std::vector<sim::AuthSession> sessions;
    for (int n = 1; n <= count; ++n) {
      storeDevice(macNumber(n), "alice");
      sessions.push_back({0, macNumber(n), "alice", "10.0.0." + std::to_string(n)});
    }
    site().router().setSessions(sessions);
  }

  std::vector<std::string> handle(const std::string& payload) {
    return stderrLinesOf([&] { messagePubHandler(agent(), payload); });
  }
  std::vector<std::string> check() {
    return stderrLinesOf([&] { checkDeviceAuthStatus(agent()); });
  }

  static std::vector<std::string> kickLines(const std::vector<std::string>& lines) {
    std::vector<std::string> kicks;
    for (const std::string& line : lines)
      if (line.starts_with("[local][200]Kick User: ")) kicks.push_back(line);
    return kicks;
  }

  std::vector<std::string> searchedKeywords() {
    std::vector<std::string> keywords;
    for (const sim::CallRecord& call : site().router().callsTo("ppp_online/show")) {
      const std::string keyword = call.param.value("KEYWORDS", "");
      if (!keyword.empty()) keywords.push_back(keyword);
    }
    return keywords;
  }

  std::vector<std::int64_t> kickedIds() {
    std::vector<std::int64_t> ids;
    for (const sim::CallRecord& call : site().router().callsTo("ppp_online/kick"))
      ids.push_back(call.param["id"].get<std::int64_t>());
    return ids;
  }

  std::vector<std::string> pendingMacs() {
    std::vector<std::string> macs;
    for (const PendingKicks::Entry& entry : agent().kicks.pending()) macs.push_back(entry.mac);
    std::sort(macs.begin(), macs.end());
    return macs;
  }

  std::uint64_t counted(const AgentStats::Counter& counter) { return read(counter); }

  void useConcurrency(std::size_t concurrency) {
    reconfigure([&](Config& config) { config.router_concurrency = concurrency; });
  }

  // Every search of the router fails on the wire (a redirect to another
  // origin is a transport failure), until undone.
  void failSearchesOnTheWire() {
    site().router().redirectNext("ppp_online/show", 307, elsewhere_.baseUrl("localhost") + "/x",
                                 1000);
  }
  void answerSearchesAgain() { site().router().redirectNext("ppp_online/show", 307, "", 0); }

  const std::string expiry_ = sim::expiryText(2h);
  sim::RecordingPeer elsewhere_;
};

// The event's transaction only removes: a query and a whole check go ahead
// while its kick waits on the router, and the handler returns once it has.
TEST_F(RevocationTest, TheTableIsFreeWhileAnEventsKicksWait) {
  giveAlice(2);
  storeDevice("BB:00:00:00:00:01", "bob");
  site().router().setOnlineDevices({{"BB:00:00:00:00:01", "10.0.1.1", "bob"}});
  site().router().setNeverAnswer("ppp_online/kick", true);

  std::future<std::vector<std::string>> event = std::async(std::launch::async, [&] {
    return handle(R"({"name":"alice","mac":[")" + macNumber(2) + R"("]})");
  });
  ASSERT_TRUE(site().router().waitForHeld(1, kWait));

  EXPECT_FALSE(agent().table.holder());
  std::optional<bool> looked =
      agent().table.tryUpdate("test: query", 0ms, [](auto&) { return true; });
  EXPECT_TRUE(looked);
  EXPECT_THAT(keys(), ElementsAre(macNumber(2), "BB:00:00:00:00:01"));  // a1 removed already
  CheckSummary summary = checkDeviceAuthStatus(agent());
  EXPECT_EQ(summary.requestsSent, 1u);  // bob, authenticated at the portal meanwhile
  EXPECT_EQ(event.wait_for(0s), std::future_status::timeout);  // still kicking

  site().router().setNeverAnswer("ppp_online/kick", false);
  std::vector<std::string> lines = event.get();
  EXPECT_THAT(kickLines(lines), ElementsAre("[local][200]Kick User: alice, Mac: " + macNumber(1)));
  EXPECT_FALSE(site().router().hasSessionFor(macNumber(1)));
}

// The default: one MAC at a time, in ascending key order, each search
// before its kick, exactly as the Parts order them.
TEST_F(RevocationTest, OneMacAtATimeInKeyOrderByDefault) {
  giveAlice(6);
  site().router().setDelay("*", 5ms);
  site().router().resetMostCallsAtOnce();
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");

  std::vector<std::string> expected;
  std::vector<std::string> order;
  for (int n = 1; n <= 6; ++n) {
    expected.push_back("[local][200]Kick User: alice, Mac: " + macNumber(n));
    order.push_back(macNumber(n));
  }
  EXPECT_THAT(kickLines(lines), ElementsAreArray(expected));
  EXPECT_EQ(searchedKeywords(), order);
  EXPECT_EQ(site().router().mostCallsAtOnce(), 1u);
  std::vector<std::string> exchanges;
  for (const sim::CallRecord& call : site().router().calls()) exchanges.push_back(call.exchange());
  for (std::size_t i = 0; i < exchanges.size(); ++i)
    EXPECT_EQ(exchanges[i], i % 2 == 0 ? "ppp_online/show" : "ppp_online/kick") << i;
  EXPECT_THAT(site().router().sessions(), IsEmpty());
}

TEST_F(RevocationTest, NeverMoreThanTheConcurrencyInFlightAndLinesInKeyOrder) {
  useConcurrency(4);
  giveAlice(24);
  site().router().setDelay("*", 20ms);
  site().router().resetMostCallsAtOnce();
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");

  std::vector<std::string> expected;
  for (int n = 1; n <= 24; ++n)
    expected.push_back("[local][200]Kick User: alice, Mac: " + macNumber(n));
  EXPECT_THAT(kickLines(lines), ElementsAreArray(expected));
  EXPECT_LE(site().router().mostCallsAtOnce(), 4u);
  EXPECT_GE(site().router().mostCallsAtOnce(), 2u);
  EXPECT_THAT(site().router().sessions(), IsEmpty());
  EXPECT_EQ(kickedIds().size(), 24u);
  // Each MAC's search came before its kick.
  std::vector<sim::CallRecord> calls = site().router().calls();
  for (int n = 1; n <= 24; ++n) {
    const std::string mac = macNumber(n);
    auto search = std::find_if(calls.begin(), calls.end(), [&](const sim::CallRecord& call) {
      return call.exchange() == "ppp_online/show" && call.param.value("KEYWORDS", "") == mac;
    });
    ASSERT_NE(search, calls.end()) << mac;
    EXPECT_EQ(std::count_if(calls.begin(), search,
                            [&](const sim::CallRecord& call) {
                              return call.exchange() == "ppp_online/kick" &&
                                     call.param["id"] == 1000 + n;
                            }),
              0)
        << mac;
  }
}

// Several calls meeting an expired key together make one login; the others
// wait for its key.
TEST_F(RevocationTest, OneLoginForSeveralExpiredKeys) {
  useConcurrency(4);
  giveAlice(4);
  site().router().setDelay("login", 200ms);
  site().router().setDelay("ppp_online/show", 50ms);
  ASSERT_TRUE(getRouterSessKey(agent().router));
  const std::size_t loginsBefore = site().router().loginCount();
  site().router().expireSession();

  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");
  EXPECT_EQ(site().router().loginCount(), loginsBefore + 1);
  EXPECT_GE(std::count(lines.begin(), lines.end(), "[local][401]Web Login Token Expired, Retry"),
            1);
  EXPECT_THAT(site().router().sessions(), IsEmpty());
}

// Three transport failures in a row end the event's kicks: one line; what
// was not kicked is pending and kicked at the next check once the router
// answers, then confirmed by the check after it.
TEST_F(RevocationTest, ADeadRouterEndsTheKicksAndTheNextCheckMakesThem) {
  giveAlice(6);
  failSearchesOnTheWire();
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");

  EXPECT_THAT(kickLines(lines), ElementsAre("[local][200]Kick User: alice, Mac: " + macNumber(1),
                                            "[local][200]Kick User: alice, Mac: " + macNumber(2)));
  const std::string refused =
      "redirect to another origin refused: " + elsewhere_.baseUrl("localhost") + "/x";
  EXPECT_THAT(lines, Contains("router given up for this event's kicks: 3 calls in a row failed (" +
                              refused + "); 6 MACs left pending"));
  EXPECT_EQ(searchedKeywords().size(), 3u);
  EXPECT_THAT(keys(), IsEmpty());  // removed all the same
  std::vector<std::string> all;
  for (int n = 1; n <= 6; ++n) all.push_back(macNumber(n));
  EXPECT_EQ(pendingMacs(), all);
  std::vector<PendingKicks::Entry> pending = agent().kicks.pending();
  EXPECT_EQ(pending[0].client, "alice");
  EXPECT_EQ(pending[0].tries, 1u);
  EXPECT_THAT(pending[0].reason, StartsWith("session search failed (" + refused + ")"));
  EXPECT_EQ(pending[5].tries, 0u);
  EXPECT_EQ(pending[5].reason, "not started: the router failed 3 calls in a row (" + refused + ")");
  EXPECT_EQ(agent().kicks.figures().pending, 6u);

  // Still dead: the check's own list fails, nothing is judged.
  check();
  EXPECT_EQ(pendingMacs(), all);

  answerSearchesAgain();
  lines = check();
  EXPECT_EQ(kickLines(lines).size(), 6u);
  EXPECT_THAT(site().router().sessions(), IsEmpty());
  EXPECT_THAT(pendingMacs(), IsEmpty());
  EXPECT_EQ(agent().kicks.figures().awaiting, 6u);
  check();
  EXPECT_EQ(agent().kicks.figures().awaiting, 0u);
  EXPECT_EQ(counted(agent().stats.kicksConfirmed), 6u);
  EXPECT_EQ(elsewhere_.requestCount(), 0u);
}

// Without checks, the pending-kick timer asks for the list itself.
TEST_F(RevocationTest, WithoutChecksTheTimerMakesThePendingKicks) {
  giveAlice(4);
  failSearchesOnTheWire();
  handle(R"({"name":"alice","mac":[]})");
  ASSERT_EQ(pendingMacs().size(), 4u);
  answerSearchesAgain();

  PendingKickTimer timer(agent().router, agent().kicks, 50ms);
  std::this_thread::sleep_for(60ms);
  std::vector<std::string> lines = stderrLinesOf([&] { timer.tick(); });
  EXPECT_EQ(kickLines(lines).size(), 4u);
  EXPECT_THAT(site().router().sessions(), IsEmpty());
  EXPECT_THAT(pendingMacs(), IsEmpty());
  // Not again before the period has passed; then the list confirms them.
  const std::size_t calls = site().router().calls().size();
  timer.tick();
  EXPECT_EQ(site().router().calls().size(), calls);
  std::this_thread::sleep_for(60ms);
  timer.tick();
  EXPECT_EQ(site().router().calls().size(), calls + 1);
  EXPECT_FALSE(agent().kicks.hasWork());
  EXPECT_EQ(counted(agent().stats.kicksConfirmed), 4u);

  // Nothing to do: no call at all.
  std::this_thread::sleep_for(60ms);
  timer.tick();
  EXPECT_EQ(site().router().calls().size(), calls + 1);
}

TEST_F(RevocationTest, TheTimerRunsOnItsOwnThread) {
  giveAlice(2);
  failSearchesOnTheWire();
  handle(R"({"name":"alice","mac":[]})");
  answerSearchesAgain();
  PendingKickTimer timer(agent().router, agent().kicks, 50ms);
  ::testing::internal::CaptureStderr();
  timer.start();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (agent().kicks.hasWork() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(agent().kicks.hasWork());
  EXPECT_THAT(site().router().sessions(), IsEmpty());
}

// A router that answers a kick with success and keeps the session: each
// check's list shows it, so it is kicked again, and the metric counts it.
TEST_F(RevocationTest, ARouterThatKeepsTheSessionIsAskedAgainAtEveryCheck) {
  giveAlice(2);
  site().router().forceResult("ppp_online/kick", "30000");
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[")" + macNumber(1) + R"("]})");
  EXPECT_THAT(kickLines(lines), ElementsAre("[local][200]Kick User: alice, Mac: " + macNumber(2)));
  EXPECT_EQ(counted(agent().stats.kicksDone), 1u);
  EXPECT_TRUE(site().router().hasSessionFor(macNumber(2)));

  for (std::uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    lines = check();
    EXPECT_THAT(kickLines(lines),
                ElementsAre("[local][200]Kick User: alice, Mac: " + macNumber(2)));
    EXPECT_EQ(counted(agent().stats.kicksStillListed), round);
    EXPECT_EQ(agent().kicks.figures().awaiting, 1u);
  }
  EXPECT_EQ(kickedIds().size(), 3u);

  site().router().forceResult("ppp_online/kick", std::nullopt);
  check();  // still listed once more, and now really kicked
  EXPECT_FALSE(site().router().hasSessionFor(macNumber(2)));
  lines = check();
  EXPECT_THAT(kickLines(lines), IsEmpty());
  EXPECT_EQ(counted(agent().stats.kicksStillListed), 3u);
  EXPECT_EQ(counted(agent().stats.kicksConfirmed), 1u);
  EXPECT_FALSE(agent().kicks.hasWork());
}

// "Shows" compares as 48-bit addresses: a router that writes the MAC its
// own way still shows the session.
TEST_F(RevocationTest, TheListIsReadAsFortyEightBitAddresses) {
  storeDevice("aa:00:00:00:00:0b", "alice");
  site().router().setSessions({{0, "AA-00-00-00-00-0B", "alice", "10.0.0.2"}});
  site().router().forceResult("ppp_online/kick", "30000");
  handle(R"({"name":"alice","mac":[]})");
  check();
  EXPECT_EQ(counted(agent().stats.kicksStillListed), 1u);
  EXPECT_EQ(counted(agent().stats.kicksConfirmed), 0u);
}

// A row naming another whole MAC address is another device's session; rows
// with no whole address are the router's to decide. Ids must be whole
// numbers within JSON's exact range.
TEST_F(RevocationTest, OnlyTheDevicesOwnSessionsWithUsableIdsAreKicked) {
  const std::string mac = "AA:00:00:00:00:0B";
  storeDevice(mac, "alice");
  site().router().forceAnswer(
      "ppp_online/show", R"({"Result":30000,"Data":{"data":[)"
                         R"({"id":57,"mac":"AA:00:00:00:00:0B"},)"
                         R"({"id":58,"mac":"aa-00-00-00-00-0b"},)"
                         R"({"id":59,"mac":"CC:00:00:00:00:01","comment":"AA:00:00:00:00:0B"},)"
                         R"({"id":60,"mac":"x1"},)"
                         R"({"id":61},)"
                         R"({"id":62.0,"mac":12},)"
                         R"({"id":"63","mac":"AA:00:00:00:00:0B"},)"
                         R"({"id":1e20},)"
                         R"({"id":true},)"
                         R"({"id":-3},)"
                         R"({"id":1.5},)"
                         R"({"mac":"AA:00:00:00:00:0B"},)"
                         R"({"id":9007199254740991},)"
                         R"({"id":9007199254740992})"
                         R"(]}})");
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");
  EXPECT_THAT(kickedIds(), ElementsAre(57, 58, 60, 61, 62, 9007199254740991));
  const std::string badId = " is not a whole number from 0 to 9007199254740991";
  std::vector<std::string> expected = {
      "session 59 not kicked: the search for MAC " + mac +
          " found it for another device, MAC CC:00:00:00:00:01",
      "session of MAC " + mac + " not kicked: its id \"63\"" + badId,
      "session of MAC " + mac + " not kicked: its id 1e20" + badId,
      "session of MAC " + mac + " not kicked: its id true" + badId,
      "session of MAC " + mac + " not kicked: its id -3" + badId,
      "session of MAC " + mac + " not kicked: its id 1.5" + badId,
      "session of MAC " + mac + " not kicked: its id (none)" + badId,
      "session of MAC " + mac + " not kicked: its id 9007199254740992" + badId,
  };
  for (const std::string& line : expected) EXPECT_THAT(lines, Contains(line));
}

// The Part's own example: rows whose mac is "x1", "x2", "x3" give three
// kicks, in row order.
TEST_F(RevocationTest, RowsWithoutAWholeAddressAreKickedAsBefore) {
  storeDevice("AA:00:00:00:00:0B", "alice");
  site().router().forceAnswer("ppp_online/show",
                              R"({"Result":30000,"Data":{"data":[{"id":3,"mac":"x1"},)"
                              R"({"id":1,"mac":"x2"},{"id":2,"mac":"x3"}]}})");
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");
  EXPECT_THAT(kickedIds(), ElementsAre(3, 1, 2));
  EXPECT_EQ(lines.size(), 2u);  // the received and the kick line only
}

TEST_F(RevocationTest, AtMostSixteenRowsOfOneSearchAreKicked) {
  const std::string mac = "AA:00:00:00:00:0B";
  storeDevice(mac, "alice");
  std::string rows;
  for (int id = 1; id <= 40; ++id)
    rows += (id == 1 ? "" : ",") + std::string(R"({"id":)") + std::to_string(id) + R"(,"mac":")" +
            mac + R"("})";
  // And many rows of other devices: their lines are bounded too.
  for (int id = 100; id < 130; ++id)
    rows += R"(,{"id":)" + std::to_string(id) + R"(,"mac":"CC:00:00:00:00:01"})";
  site().router().forceAnswer("ppp_online/show",
                              R"({"Result":30000,"Data":{"data":[)" + rows + "]}}");
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");
  std::vector<std::int64_t> first16;
  for (int id = 1; id <= 16; ++id) first16.push_back(id);
  EXPECT_EQ(kickedIds(), first16);
  EXPECT_THAT(lines, Contains("search for MAC " + mac +
                              " found more than 16 sessions: the first 16 kicked, 24 more not "
                              "kicked"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("session 1"); }),
            16);
  EXPECT_THAT(lines, Contains("search for MAC " + mac +
                              ": 14 more rows not kicked (another device's, or without a usable "
                              "id)"));
}

// A MAC stored again, by an event or by a sync, is authorised again: it
// leaves the pending set, and no check kicks it.
TEST_F(RevocationTest, AMacStoredAgainLeavesThePendingSet) {
  giveAlice(3);
  failSearchesOnTheWire();
  handle(R"({"name":"alice","mac":[]})");
  ASSERT_EQ(pendingMacs().size(), 3u);
  answerSearchesAgain();

  // An event stores a1 again (the same device, written in lower case).
  handle(R"({"name":"alice","mac":["aa:00:00:00:00:01"],"password":"p","expired_at":")" + expiry_ +
         R"("})");
  EXPECT_EQ(pendingMacs(), (std::vector<std::string>{macNumber(2), macNumber(3)}));
  // A sync stores a2 again.
  site().cloud().setClients({{"alice", "p", expiry_, {macNumber(2)}}});
  stderrLinesOf([&] { syncNasClients(agent()); });
  EXPECT_EQ(pendingMacs(), (std::vector<std::string>{macNumber(3)}));

  std::vector<std::string> lines = check();
  EXPECT_THAT(kickLines(lines), ElementsAre("[local][200]Kick User: alice, Mac: " + macNumber(3)));
  EXPECT_TRUE(site().router().hasSessionFor(macNumber(1)));
  EXPECT_TRUE(site().router().hasSessionFor(macNumber(2)));
  EXPECT_FALSE(site().router().hasSessionFor(macNumber(3)));
}

// A kick in flight when its MAC is stored again leaves nothing behind.
TEST_F(RevocationTest, AMacStoredAgainDuringItsKickIsNotKeptPending) {
  giveAlice(1);
  site().router().setNeverAnswer("ppp_online/kick", true);
  site().router().forceResultNext("ppp_online/kick", "40001", 2);
  std::future<std::vector<std::string>> event =
      std::async(std::launch::async, [&] { return handle(R"({"name":"alice","mac":[]})"); });
  ASSERT_TRUE(site().router().waitForHeld(1, kWait));
  agent().kicks.authorisedAgain(macNumber(1));
  site().router().setNeverAnswer("ppp_online/kick", false);
  std::vector<std::string> lines = event.get();
  EXPECT_THAT(lines, Contains(HasSubstr("kick of session 1001 for MAC " + macNumber(1))));
  EXPECT_FALSE(agent().kicks.hasWork());
}

// A dry run searches and writes what it would kick: nothing is kicked, so
// nothing awaits the router's list and nothing is pending.
TEST_F(RevocationTest, ADryRunKeepsNothingPending) {
  reconfigure([](Config& config) { config.dry_run = true; });
  giveAlice(2);
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");
  EXPECT_THAT(lines, Contains("dry run: would kick session 1001 for MAC " + macNumber(1)));
  EXPECT_THAT(kickedIds(), IsEmpty());
  EXPECT_FALSE(agent().kicks.hasWork());
  lines = check();
  EXPECT_THAT(kickLines(lines), IsEmpty());
}

}  // namespace
}  // namespace nas
