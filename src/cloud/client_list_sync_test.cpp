/*
 * Runs the client-list sync against a simulated cloud service and judges it from outside: by the
 * lines written to stderr, by what the device table then holds and by the requests the service
 * received. A test usually puts records into the table, sets the service's answer, runs sync() and
 * compares. For the races with change events the service holds its answer back, the sync waits on
 * a second thread, and the test's own thread handles the events meanwhile. The last two tests
 * expect the process to end, so there the sync runs in a child process.
 */
#include "cloud/client_list_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "cloud/client_store.h"
#include "cloud/event_handler.h"
#include "sim/recording_peer.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class ClientListSyncTest : public testing::SiteAgentTest {
 protected:
  // Captures stderr for the length of one sync, so comparing the result with a full list also
  // fails on a line too many or out of order. Lines that other threads write meanwhile are
  // captured too.
  std::vector<std::string> sync() {
    return stderrLinesOf([&] { syncNasClients(agent()); });
  }
  // Made once per test, so the text sent in a list equals the text expected in a record; three
  // hours ahead keeps the records from expiring during the test.
  const std::string expiry = sim::expiryText(std::chrono::hours(3));
};

TEST_F(ClientListSyncTest, FillsTheTableFromTheList) {
  // On no list below: its absence afterwards shows that the sync replaces the table rather than
  // adding to it.
  storeDevice("OLD:01", "gone");
  site().cloud().setClients({{"alice", "pa", expiry, {"AA:01", "AA:02"}},
                             {"bob", "pb", expiry, {"BB:01"}, /*macAsText=*/true}});
  EXPECT_THAT(sync(), ElementsAre("[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"));
  EXPECT_THAT(keys(), ElementsAre("AA:01", "AA:02", "BB:01"));
  Device bob = *device("BB:01");
  // Compares the whole record. The sync fills in name, password, expiry and MAC only; the other
  // fields must still have their defaults.
  EXPECT_EQ(bob, (Device{false, false, "bob", "", "BB:01", "pb", expiry}));

  std::vector<sim::ReceivedRequest> requests = site().cloud().requests();
  // Stops the test here on another count, as the checks below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/callback/client");
  EXPECT_EQ(requests[0].header("Identifier"), agent().config.nas_identifier);
  EXPECT_EQ(requests[0].header("Access-Key"), agent().config.nas_access_key);
}

TEST_F(ClientListSyncTest, LaterDuplicateWinsAndCaseMakesDifferentKeys) {
  // Stored in list order: alice's AA:0A, alice's aa:0a, then bob's AA:0A over alice's first
  // record. MACs are not folded, so aa:0a stays hers.
  site().cloud().setClients({{"alice", "pa", expiry, {"AA:0A", "aa:0a"}},
                             {"bob", "pb", sim::expiryText(std::chrono::hours(5)), {"AA:0A"}}});
  sync();
  EXPECT_THAT(keys(), ElementsAre("AA:0A", "aa:0a"));
  EXPECT_EQ(device("AA:0A")->Name, "bob");
  EXPECT_EQ(device("aa:0a")->Name, "alice");
}

TEST_F(ClientListSyncTest, CodeAsTextCounts) {
  site().cloud().setClients({{"alice", "pa", expiry, {"AA:01"}}});
  // Puts the code into the answer as a JSON string instead of a number; the log lines must come
  // out the same.
  site().cloud().setCodeJson("\"200\"");
  EXPECT_THAT(sync(), ElementsAre("[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"));
  EXPECT_THAT(keys(), ElementsAre("AA:01"));
}

TEST_F(ClientListSyncTest, EmptyListEmptiesTheTable) {
  storeDevice("OLD:01", "gone");
  // Code 200 with no clients is a valid answer, so it empties the table, where a failed fetch
  // would keep it.
  site().cloud().setClients({});
  EXPECT_THAT(sync(), ElementsAre("[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"));
  EXPECT_THAT(keys(), IsEmpty());
}

// What decides is whether a code could be read from the body, not whether the body is whole JSON:
// without one the table stays, with one it is replaced or emptied.
TEST_F(ClientListSyncTest, AnswersTakeTheirPath) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
    // Whether OLD:01, stored before each run, is expected to survive.
    bool tableKept;
    // In list order. The truncated body ends inside its second MAC, and the part read, "T:",
    // becomes a key. A number counts as its text, an object gives its values, and an element that
    // is no object or has no "mac" adds neither key nor line.
    std::vector<std::string> keysAfter;
  } cases[] = {
      {"other code empties",
       R"({"code":500,"data":[{"name":"a","mac":"X","expired_at":"2099-01-01 00:00:00"}]})",
       {"[ostrevan][500]Fetch Users"},
       false,
       {}},
      {"null code", R"({"code":null})", {"[ostrevan][]Fetch Users"}, false, {}},
      // 200.0 reads as the integer 200 and as the text "200"
      {"fractional code",
       R"({"code":200.0,"data":[]})",
       {"[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"},
       false,
       {}},
      {"no code: not the service speaking",
       "<html>bad gateway</html>",
       {"[ostrevan][]Fetch Users"},
       true,
       {}},
      {"empty body", "", {"[ostrevan][]Fetch Users"}, true, {}},
      {"truncated after code",
       R"({"code":200,"data":[{"name":"a","password":"p","expired_at":"2099-01-01 00:00:00","mac":["T:1","T:)",
       {"[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"},
       false,
       {"T:1", "T:"}},
      {"mac number and object",
       R"({"code":200,"data":[{"name":"a","expired_at":"2099-01-01 00:00:00","mac":7},)"
       R"({"name":"b","expired_at":"2099-01-01 00:00:00","mac":{"k":"M:1"}},"junk",)"
       R"({"name":"c","expired_at":"2099-01-01 00:00:00"}]})",
       {"[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"},
       false,
       {"7", "M:1"}},
      {"invalid UTF-8 name",
       "{\"code\":200,\"data\":[{\"name\":\"\xff\xfe\",\"expired_at\":\"2099-01-01 "
       "00:00:00\",\"mac\":[\"U:1\"]}]}",
       {"[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"},
       false,
       {"U:1"}},
      {"data not a list",
       R"({"code":200,"data":"nothing"})",
       {"[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table, so each must start from OLD:01 alone, whatever the case before it
    // left.
    agent().table.update([](DeviceTable::Transaction& tx) {
      tx.removeAll();
      return true;
    });
    storeDevice("OLD:01", "kept?");
    site().cloud().setRawBody(c.body);
    EXPECT_EQ(sync(), c.lines);
    std::vector<std::string> expected = c.keysAfter;
    if (c.tableKept) expected.push_back("OLD:01");
    // keys() comes sorted while the case lists its keys as the body does: "T:1", "T:" has to
    // become "T:", "T:1" to compare equal.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(), expected);
  }
}

TEST_F(ClientListSyncTest, UnreadableOrPastExpiry) {
  // February 30 cannot be read as a date, so alice's device is reported. Bob's expiry is readable
  // but long past, which gives no line of its own.
  site().cloud().setClients({{"alice", "secret-pw", "2031-02-30 00:00:00", {"AA:01"}},
                             {"bob", "pb", "2001-01-01 00:00:00", {"BB:01"}},
                             {"carol", "pc", expiry, {"CC:01"}}});
  std::vector<std::string> lines = sync();
  // Three lines: the fetch, the one unreadable expiry and the closing line; bob adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], ::testing::HasSubstr("AA:01"));
  // The line names the device and its client, but the password must not reach the log.
  EXPECT_THAT(lines[1], ::testing::Not(::testing::HasSubstr("secret-pw")));
  EXPECT_EQ(lines[2], "[local][200]Sync Mac To DB");
  // A past expiry expires at once instead of living on.
  EXPECT_THAT(keys(), ElementsAre("CC:01"));
}

TEST_F(ClientListSyncTest, TransportFailureKeepsTheTable) {
  storeDevice("OLD:01", "kept");
  reconfigure([](Config& config) { config.cloud_api_url = "https://127.0.0.1:1"; });  // closed
  std::vector<std::string> lines = sync();
  ASSERT_EQ(lines.size(), 1u);
  // The "Fetch Users" line belongs to an answer that arrived, even one without a code; a transport
  // failure writes its own single line instead.
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("Fetch Users")));
  EXPECT_THAT(keys(), ElementsAre("OLD:01"));
}

TEST_F(ClientListSyncTest, OversizedAnswerIsATransportFailure) {
  storeDevice("OLD:01", "kept");
  // 65 MiB of blanks before a valid empty list. Were the body read to its end, the list would
  // empty the table, so OLD:01 surviving shows that the size alone made the fetch fail.
  site().cloud().setRawBody(std::string(65u << 20, ' ') + R"({"code":200,"data":[]})");
  std::vector<std::string> lines = sync();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(keys(), ElementsAre("OLD:01"));
}

TEST_F(ClientListSyncTest, EmptyAndOversizedEntriesAreLeftOutAndTheRestStored) {
  // One byte over the bound: 1024 + 1 = 1025. The expected lines below spell these numbers out, so
  // a changed bound needs changed texts there.
  const std::string longName(kMaxNameBytes + 1, 'n');
  // Takes the MACs as raw JSON, so that a null, a list or a bare text can stand there.
  auto client = [&](const std::string& name, const std::string& macJson) {
    return R"({"name":")" + name + R"(","password":"p","expired_at":")" + expiry + R"(","mac":)" +
           macJson + "}";
  };
  // A null "mac" counts as one MAC with empty text and is reported, unlike a missing "mac", which
  // is silent.
  site().cloud().setRawBody(R"({"code":200,"data":[)" + client("alice", "null") + "," +
                            client("bob", R"(["","BB:01"])") + "," +
                            client(longName, R"(["CC:01"])") + "," +
                            client("dave", "\"" + std::string(kMaxMacBytes + 1, 'D') + "\"") + "," +
                            client("erin", R"(["EE:01"])") + "]}");
  EXPECT_THAT(
      sync(),
      ElementsAre("[ostrevan][200]Fetch Users", "device of alice not stored: its MAC is empty",
                  "device of bob not stored: its MAC is empty",
                  "client not stored: its name is 1025 bytes long (at most 1024)",
                  "device of dave not stored: its MAC is 65 bytes long (at most 64)",
                  "[local][200]Sync Mac To DB"));
  // An empty MAC costs bob only that entry, not BB:01 after it, and a refused client does not stop
  // those behind it: erin, last in the list, is stored.
  EXPECT_THAT(keys(), ElementsAre("BB:01", "EE:01"));
}

// The newer word wins: events handled while the sync's answer is on its
// way outrank the list (made before them) for their clients. alice's event
// drops A2 and adds A3; carol's removes her only device; bob has no event
// and takes the list's word.
TEST_F(ClientListSyncTest, EventsHandledWhileTheAnswerIsOnItsWayOutrankTheList) {
  storeDevice("A1", "alice");
  storeDevice("A2", "alice");
  storeDevice("B1", "bob");
  storeDevice("C1", "carol");
  site().cloud().setClients({{"alice", "pa", expiry, {"A1", "A2"}},
                             {"bob", "pb", expiry, {"B1", "B2"}},
                             {"carol", "pc", expiry, {"C1"}}});
  // Set before the sync starts, so that its request is certain to be held.
  site().cloud().setNeverAnswer(true);
  std::future<std::vector<std::string>> lines =
      std::async(std::launch::async, [&] { return sync(); });
  // The events may be handled only once the request has reached the service; handled before it was
  // sent, they would be older than the list and lose to it.
  ASSERT_TRUE(site().cloud().waitForHeld(1, std::chrono::seconds(20)));
  // The site's router knows no sessions: the kicks find nothing to end.
  messagePubHandler(
      agent(),
      R"({"name":"ALICE","mac":["A1","A3"],"password":"new","expired_at":")" + expiry + R"("})");
  // Leaves carol without any record, yet the list must not bring C1 back: an event counts even
  // when nothing in the table shows it.
  messagePubHandler(agent(), R"({"name":"carol","mac":[]})");
  site().cloud().setNeverAnswer(false);
  ASSERT_EQ(lines.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Only looks for the line, because the events handled on this thread may write to the captured
  // stderr too.
  EXPECT_THAT(lines.get(), Contains("[local][200]Sync Mac To DB"));

  // A2 is not restored and A3 is kept although unlisted, both by the event for ALICE, which
  // matches the list's alice. B2 comes from the list.
  EXPECT_THAT(keys(), ElementsAre("A1", "A3", "B1", "B2"));
  EXPECT_EQ(device("A1")->Password, "new") << "as the event stored it, not as listed";
  EXPECT_EQ(device("A3")->Name, "ALICE");
  EXPECT_EQ(device("B2")->Password, "pb");

  // The next sync's request goes out after the events: its list decides.
  EXPECT_THAT(sync(), ElementsAre("[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"));
  // With the same list and no newer event, A3 goes while A2 and C1 return.
  EXPECT_THAT(keys(), ElementsAre("A1", "A2", "B1", "B2", "C1"));
}

// Another code than 200 empties the table, but not of what newer events left.
TEST_F(ClientListSyncTest, AnotherCodeEmptiesAllButWhatNewerEventsLeft) {
  storeDevice("A1", "alice");
  storeDevice("B1", "bob");
  site().cloud().setCode(500);
  site().cloud().setNeverAnswer(true);
  std::future<std::vector<std::string>> lines =
      std::async(std::launch::async, [&] { return sync(); });
  ASSERT_TRUE(site().cloud().waitForHeld(1, std::chrono::seconds(20)));
  // Stores A1 anew while the 500 is still held back. B1 has no such event and goes with the
  // emptied table.
  messagePubHandler(
      agent(), R"({"name":"alice","mac":["A1"],"password":"p","expired_at":")" + expiry + R"("})");
  site().cloud().setNeverAnswer(false);
  ASSERT_EQ(lines.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::vector<std::string> written = lines.get();  // the event's line among them
  EXPECT_THAT(written, Contains("[ostrevan][500]Fetch Users"));
  // This line follows only an answer with code 200, not the emptying after another code.
  EXPECT_THAT(written, Not(Contains("[local][200]Sync Mac To DB")));
  EXPECT_THAT(keys(), ElementsAre("A1"));
}

// NAS_MAX_DEVICES: the list is stored up to the bound, the rest left out
// with one plain line, and the table is the list's first devices, whole.
TEST_F(ClientListSyncTest, AListBeyondTheBoundIsStoredUpToItWithOneLine) {
  reconfigure([](Config& config) { config.max_devices = 3; });
  storeDevice("OLD:01", "gone");
  // A1, A2 and B1 fill the three places. B2 finds the table full, B3 is only counted, and so is
  // carol's C1: 3 left out. OLD:01 takes no place, as the new content is built apart from the old.
  site().cloud().setClients({{"alice", "pa", expiry, {"A1", "A2"}},
                             {"bob", "pb", expiry, {"B1", "B2", "B3"}},
                             {"carol", "pc", expiry, {"C1"}}});
  EXPECT_THAT(sync(), ElementsAre("[ostrevan][200]Fetch Users",
                                  "device table full (NAS_MAX_DEVICES=3): MACs of the client list "
                                  "left out: 3",
                                  "[local][200]Sync Mac To DB"));
  EXPECT_THAT(keys(), ElementsAre("A1", "A2", "B1"));
  EXPECT_EQ(agent().stats.lastSync()->devicesStored, 3u);
}

// The fetch carries the agent's credentials in its headers: a redirect may
// take them to another path of the service, never to another origin.
TEST_F(ClientListSyncTest, RedirectsStayWithTheService) {
  // A complete, valid list, so that a redirect followed to either peer would show as MM:01 in the
  // table.
  const std::string mallory = R"({"code":200,"data":[{"name":"mallory","password":"m",)"
                              R"("expired_at":")" +
                              expiry + R"(","mac":["MM:01"]}]})";
  sim::RecordingPeer otherTls(&site().certificates());
  sim::RecordingPeer plain;
  for (sim::RecordingPeer* peer : {&otherTls, &plain}) peer->setAnswer(200, {}, mallory);
  site().cloud().setClients({{"alice", "pa", expiry, {"AA:01"}}});
  const std::string cloud = site().cloud().baseUrl();
  struct Case {
    const char* name;
    int status;
    std::string location;
    // The address is expected without its query: the "another host" case redirects with
    // "?token=abc", which must not appear in the line.
    std::string refusal;  // the plain line; "" when followed
  } cases[] = {
      {"same origin", 302, cloud + "/callback/client?hop=1", ""},
      {"same origin, relative", 307, "/callback/client?hop=2", ""},
      {"another host", 302, otherTls.baseUrl("localhost") + "/callback/client?token=abc",
       "redirect to another origin refused: " + otherTls.baseUrl("localhost") + "/callback/client"},
      {"another port", 307, otherTls.baseUrl() + "/callback/client",
       "redirect to another origin refused: " + otherTls.baseUrl() + "/callback/client"},
      {"https to http", 302, plain.baseUrl() + "/callback/client",
       "redirect from https to http refused: " + plain.baseUrl() + "/callback/client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent().table.update([](DeviceTable::Transaction& tx) {
      tx.removeAll();
      return true;
    });
    storeDevice("OLD:01", "kept");
    // Redirects one request only; a request that follows it to the service gets the normal list
    // with AA:01.
    site().cloud().redirectNext(c.status, c.location);
    // The service's record of requests grows over all the cases, so each case counts from here:
    // two more when the redirect is followed, one when it is refused.
    std::size_t requestsBefore = site().cloud().requestCount();
    std::vector<std::string> lines = sync();
    std::vector<sim::ReceivedRequest> requests = site().cloud().requests();
    if (c.refusal.empty()) {
      EXPECT_THAT(lines, ElementsAre("[ostrevan][200]Fetch Users", "[local][200]Sync Mac To DB"));
      EXPECT_THAT(keys(), ElementsAre("AA:01"));
      ASSERT_EQ(requests.size(), requestsBefore + 2);
      const sim::ReceivedRequest& followed = requests.back();
      // The first 20 characters end at "?hop", which fits both hop=1 and hop=2 and tells the
      // followed request from the first one.
      EXPECT_EQ(followed.target.substr(0, 20), "/callback/client?hop");
      EXPECT_EQ(followed.header("Identifier"), agent().config.nas_identifier);
      EXPECT_EQ(followed.header("Access-Key"), agent().config.nas_access_key);
    } else {
      EXPECT_THAT(lines, ElementsAre(c.refusal));
      EXPECT_THAT(keys(), ElementsAre("OLD:01"));  // as for any failed fetch
      EXPECT_EQ(requests.size(), requestsBefore + 1);
    }
  }
  // Checked after all cases: no request reached either peer, so the credentials in its headers did
  // not either.
  EXPECT_EQ(otherTls.requestCount(), 0u);
  EXPECT_EQ(plain.requestCount(), 0u);
}

using ClientListSyncDeathTest = ClientListSyncTest;

TEST_F(ClientListSyncDeathTest, RejectedCredentialsEndTheProcess) {
  // This style starts the test program anew for the child instead of only forking, which matters
  // in a process with running threads. The child repeats the test up to the EXPECT_EXIT, with a
  // site and service code of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  site().cloud().setCode(42207);
  // Calls the sync directly, not through sync(), because EXPECT_EXIT itself matches the child's
  // stderr. The service's code must be logged first, then the line that explains the exit.
  EXPECT_EXIT(syncNasClients(agent()), ::testing::ExitedWithCode(1),
              "\\[ostrevan\\]\\[42207\\]Fetch Users\n.*\\[ostrevan\\]\\[422\\]Nas "
              "Identifier/AccessKey Wrong\n$");
}

TEST_F(ClientListSyncDeathTest, ApiUrlThatIsNoUrlEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No request can be made from this text, which ends the process; a well-formed address that
  // nobody answers only fails the fetch and keeps the table.
  reconfigure([](Config& config) { config.cloud_api_url = "not a url"; });
  EXPECT_EXIT(syncNasClients(agent()), ::testing::ExitedWithCode(1),
              "\\[local\\]\\[500\\]Init Request Error\n$");
}

}  // namespace
}  // namespace nas
