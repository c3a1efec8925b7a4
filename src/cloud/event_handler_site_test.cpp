/*
 * Drives messagePubHandler with event payloads against a simulated site and checks what came of
 * them: the lines on standard error, the calls and sessions at the router, and the records in the
 * device table. Each test starts from the same two devices of alice; tests that loop over cases
 * rebuild the state before each case, because an event changes both table and router. The handler
 * makes its kicks before it returns, so the results are read straight after handle, without
 * waiting. Where calls of earlier cases could be counted too, the count is noted first and only
 * the difference is judged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/client_list_sync.h"
#include "cloud/client_store.h"
#include "cloud/event_handler.h"
#include "sim/recording_peer.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// alice has A and B in the table and an authenticated session for each at
// the router.
class EventHandlingTest : public testing::SiteAgentTest {
 protected:
  // The records start with both flags true, an address and the password "old", so that a test can
  // tell a record stored afresh (flags false, no address) from one left as it was.
  void SetUp() override {
    SiteAgentTest::SetUp();
    storeDevice(kA, "alice", "old", "10.0.0.1", true, true);
    storeDevice(kB, "alice", "old", "10.0.0.2", true, true);
    site().router().setSessions({{0, kA, "alice", "10.0.0.1"}, {0, kB, "alice", "10.0.0.2"}});
  }

  // Returns the lines the handler wrote. The first is the "received msg" line, which is logged
  // before the payload is looked at, so the consequences of an event start at index 1.
  std::vector<std::string> handle(const std::string& payload) {
    return stderrLinesOf([&] { messagePubHandler(agent(), payload); });
  }

  // The ids come in call order and include kicks the router refused: this counts attempts, not
  // ended sessions.
  std::vector<std::int64_t> kickedIds() {
    std::vector<std::int64_t> ids;
    for (const sim::CallRecord& call : site().router().callsTo("ppp_online/kick"))
      ids.push_back(call.param["id"].get<std::int64_t>());
    return ids;
  }

  // Covers every search recorded so far, so a test that handles several events has to cut off the
  // earlier ones itself.
  std::vector<std::string> searchedKeywords() {
    std::vector<std::string> keywords;
    for (const sim::CallRecord& call : site().router().callsTo("ppp_online/show"))
      keywords.push_back(call.param["KEYWORDS"].get<std::string>());
    return keywords;
  }

  std::vector<std::string> sessionMacs() {
    std::vector<std::string> macs;
    for (const sim::AuthSession& session : site().router().sessions()) macs.push_back(session.mac);
    return macs;
  }

  // A fresh table (alice: A, B) and router (sessions of A and B), calls forgotten.
  void resetSite(std::vector<sim::AuthSession> sessions) {
    // Returning true keeps the removal; an update whose function returns false is rolled back.
    agent().table.update([](DeviceTable::Transaction& tx) {
      tx.removeAll();
      return true;
    });
    // Stored without a password argument, these records carry "pw", which a later check uses to
    // recognise a record that an event did not touch.
    storeDevice(kA, "alice");
    storeDevice(kB, "alice");
    site().router().setSessions(std::move(sessions));
  }

  // Made once per test, so the text in a payload and the text expected in the table are the same
  // string even if the clock moves on between them. Two hours ahead keeps it from expiring during
  // the test.
  const std::string expiry = sim::expiryText(std::chrono::hours(2));
  // kA sorts before kB. The expected orders of kick lines and table keys rest on that.
  static constexpr const char* kA = "AA:00:00:00:00:0A";
  static constexpr const char* kB = "AA:00:00:00:00:0B";
};

// The event spells the client "Alice" while the records say "alice"; afterwards the records carry
// the event's spelling. The log line shows eight asterisks for the three-letter password, so not
// even its length can be read there.
TEST_F(EventHandlingTest, BothListedKicksNothingAndStoresAfresh) {
  std::string payload = R"({"name":"Alice","mac":["AA:00:00:00:00:0A","AA:00:00:00:00:0B"],)"
                        R"("password":"new","expired_at":")" +
                        expiry + R"("})";
  std::vector<std::string> lines = handle(payload);
  EXPECT_THAT(lines,
              ElementsAre(R"([mqtt][200]received msg:  {"name":"Alice","mac":["AA:00:00:00:00:0A",)"
                          R"("AA:00:00:00:00:0B"],"password":"********","expired_at":")" +
                          expiry + R"("})"));
  // With nothing to kick the router is not called at all, not even for a search.
  EXPECT_THAT(site().router().calls(), IsEmpty());
  for (const char* mac : {kA, kB}) {
    Device stored = *device(mac);
    EXPECT_FALSE(stored.Online);
    EXPECT_FALSE(stored.Auth);
    EXPECT_EQ(stored.IP, "");
    EXPECT_EQ(stored.Name, "Alice");
    EXPECT_EQ(stored.Password, "new");
    EXPECT_EQ(stored.ExpiredAt, expiry);
  }
}

// The listed set holds only A, and the visit of alice's records finds A and B, so B alone is
// dropped: one search with its MAC as keyword, then one kick for the one session found.
TEST_F(EventHandlingTest, UnlistedDeviceIsKickedAndRemoved) {
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"],)"
                                          R"("password":"new","expired_at":")" +
                                          expiry + R"("})");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0B");
  std::vector<sim::CallRecord> searches = site().router().callsTo("ppp_online/show");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].param["KEYWORDS"], kB);
  EXPECT_EQ(kickedIds().size(), 1u);
  EXPECT_FALSE(site().router().hasSessionFor(kB));
  EXPECT_TRUE(site().router().hasSessionFor(kA));
  EXPECT_THAT(keys(), ElementsAre(kA));
  // A keeps its session at the router, yet its record is stored afresh and so loses the Auth flag
  // set in SetUp.
  EXPECT_FALSE(device(kA)->Auth);
}

// The catch-up sync after a reconnection runs before the messages the
// broker kept meanwhile: a device the sync's list no longer had is gone from
// the table when the client's event comes, and the event still drops it.
TEST_F(EventHandlingTest, AnEventAfterASyncThatDroppedADeviceStillKicksIt) {
  // The sync's list is A alone, so B is gone from the table and is known only through the agent's
  // record of lost devices. With [A] listed, B is added from there; with [A, B] listed, it is
  // passed over; with an empty list, A comes from the table and B from the lost ones, and the sort
  // puts them in key order. The event's "Alice" must match the "alice" of both sources.
  const struct {
    const char* what;
    std::string macs;  // the event's list
    std::vector<std::string> kickLines;
  } cases[] = {
      {"dropped by the event too",
       R"(["AA:00:00:00:00:0A"])",
       {"[local][200]Kick User: Alice, Mac: AA:00:00:00:00:0B"}},
      {"listed by the event again", R"(["AA:00:00:00:00:0A","AA:00:00:00:00:0B"])", {}},
      {"every device dropped",
       "[]",
       {"[local][200]Kick User: Alice, Mac: AA:00:00:00:00:0A",
        "[local][200]Kick User: Alice, Mac: AA:00:00:00:00:0B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resetSite({{0, kA, "alice", "10.0.0.1"}, {0, kB, "alice", "10.0.0.2"}});
    site().cloud().setClients({{"alice", "old", expiry, {kA}}});
    stderrLinesOf([&] { syncNasClients(agent()); });
    ASSERT_TRUE(site().router().hasSessionFor(kB));  // a sync kicks nothing
    std::vector<std::string> kicks;
    for (const std::string& line : handle(R"({"name":"Alice","mac":)" + c.macs +
                                          R"(,"password":"new","expired_at":")" + expiry + R"("})"))
      if (line.find("Kick User") != std::string::npos) kicks.push_back(line);
    EXPECT_EQ(kicks, c.kickLines);
    // B's session survives only in the case without kick lines, where the event lists it again.
    EXPECT_EQ(site().router().hasSessionFor(kB), c.kickLines.empty());
  }
}

// An empty list makes every device of the client unlisted. Without expired_at the handler returns
// after the kicks and stores nothing.
TEST_F(EventHandlingTest, EmptyListWithoutExpiryRemovesEverything) {
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");
  EXPECT_THAT(lines, ElementsAre(R"([mqtt][200]received msg:  {"name":"alice","mac":[]})",
                                 "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0A",
                                 "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0B"));
  EXPECT_EQ(kickedIds().size(), 2u);
  EXPECT_THAT(keys(), IsEmpty());
}

// The listed "aa:00:00:00:00:0a" does not match the stored "AA:00:00:00:00:0A", so the stored one
// is dropped and the listed one becomes a new key. It comes last in the table because lower-case
// letters sort after upper-case ones byte by byte.
TEST_F(EventHandlingTest, MacsCompareByteForByte) {
  std::vector<std::string> lines =
      handle(R"({"name":"alice","mac":["aa:00:00:00:00:0a","AA:00:00:00:00:0B"],"password":"p",)"
             R"("expired_at":")" +
             expiry + R"("})");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0A");
  EXPECT_THAT(keys(), ElementsAre("AA:00:00:00:00:0B", "aa:00:00:00:00:0a"));
}

// No record bears the name dave, so nothing is dropped, and alice's devices must stay although the
// event does not list them: only the named client's records are compared with the list.
TEST_F(EventHandlingTest, UnknownClientStoresWithoutKicking) {
  std::vector<std::string> lines = handle(R"({"name":"dave","mac":["DD:01","DD:02"],)"
                                          R"("password":"d","expired_at":")" +
                                          expiry + R"("})");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_THAT(site().router().calls(), IsEmpty());
  EXPECT_THAT(keys(), ElementsAre(kA, kB, "DD:01", "DD:02"));
  EXPECT_EQ(device("DD:02")->Name, "dave");
}

// One MAC can have several sessions. The single search for B returns three rows, and each is
// kicked by its own id.
TEST_F(EventHandlingTest, KickOfEverySessionTheRouterFinds) {
  site().router().setSessions({{57, kB, "alice", "10.0.0.2"},
                               {58, kB, "alice", "10.0.0.3"},
                               {59, kB, "alice", "10.0.0.4"}});
  handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"]})");
  EXPECT_THAT(kickedIds(), ElementsAre(57, 58, 59));
  std::vector<sim::CallRecord> kicks = site().router().callsTo("ppp_online/kick");
  // The whole body is compared, so the order of the members and the id as a number, not a text,
  // are fixed too.
  EXPECT_EQ(kicks[0].request.body,
            R"({"action":"kick","func_name":"ppp_online","param":{"id":57}})");
}

TEST_F(EventHandlingTest, RefusedKickIsReportedAndTriedOnceMore) {
  site().router().setSessions({{57, kB, "alice", "10.0.0.2"}});
  // This refusal holds for every kick, so the second attempt fails as well: the lines are the
  // received message, the kick, and one failure for each attempt.
  site().router().forceResult("ppp_online/kick", "40001");
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"]})");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], ::testing::HasSubstr("57"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(kB));
  EXPECT_THAT(lines[3], ::testing::HasSubstr("57"));
  EXPECT_EQ(kickedIds().size(), 2u);
  EXPECT_THAT(keys(), ElementsAre(kA));  // removed all the same
}

// A search that succeeds without rows is no failure, so it is made once and not repeated.
TEST_F(EventHandlingTest, NoSearchRowsMeansNoKick) {
  site().router().setSessions({});
  handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"]})");
  EXPECT_EQ(site().router().callsTo("ppp_online/show").size(), 1u);
  EXPECT_THAT(kickedIds(), IsEmpty());
}

TEST_F(EventHandlingTest, BadPayloadsTakeTheDocumentedPath) {
  storeDevice("EE:01", "");  // a record with an empty name
  // The list is read leniently: the number 12 counts as a list of one MAC "12", an object gives
  // its values, and the truncated array still gives the MAC before the break. That last payload
  // has no expiry to be found, so B is removed and nothing is stored.
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> keysAfter;
  } cases[] = {
      // not JSON, so no name: not applied (the empty-named record stays)
      {"not json", "hello", {kA, kB}},
      {"mac is a number", R"({"name":"alice","mac":12,"expired_at":")" + expiry + R"("})", {"12"}},
      {"mac is an object",
       R"({"name":"alice","mac":{"x":"AA:00:00:00:00:0A"},"expired_at":")" + expiry + R"("})",
       {kA}},
      {"truncated", R"({"name":"alice","mac":["AA:00:00:00:00:0A")", {kA}},
      {"null expiry is unreadable: nothing stored",
       R"({"name":"zed","mac":["ZZ:01"],"expired_at":null})",
       {kA, kB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent().table.update([](DeviceTable::Transaction& tx) {
      tx.removeAll();
      return true;
    });
    storeDevice(kA, "alice");
    storeDevice(kB, "alice");
    storeDevice("EE:01", "");
    handle(c.payload);
    std::vector<std::string> expected = c.keysAfter;
    // The record without a client name has to survive each payload, the nameless one above all:
    // applying that one would select exactly this record.
    expected.push_back("EE:01");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(), expected);
  }
}

// The name and list are good and only the expiry cannot be read, so the event passes the handler's
// own checks and is refused at the storing step.
TEST_F(EventHandlingTest, UnreadableExpiryIsReportedByMacWithoutPassword) {
  std::vector<std::string> lines =
      handle(R"({"name":"zed","mac":["ZZ:01"],"password":"s3cret","expired_at":"soon"})");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::HasSubstr("ZZ:01"));
  EXPECT_THAT(lines[1], ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_FALSE(device("ZZ:01"));
}

// The router matches its keyword as a substring of every session: an empty
// or partial MAC would end other devices' sessions, an empty one all of
// them. Such a record is removed, but nothing is searched for it.
TEST_F(EventHandlingTest, OnlyWholeMacsAreSearchedForOnTheRouter) {
  // Chosen so that partial keywords would hit: "00:03" lies within the MACs of bob and carol, and
  // "AA:00:00:00:00" within those of A and B.
  const std::vector<sim::AuthSession> sessions = {{0, kA, "alice", "10.0.0.1"},
                                                  {0, kB, "alice", "10.0.0.2"},
                                                  {0, "02:00:03:00:00:01", "bob", "10.0.0.3"},
                                                  {0, "00:03:11:22:33:44", "carol", "10.0.0.4"}};
  // Passed over are the empty and short texts, one with a letter that is no hex digit, one with
  // mixed separators and one with a leading space. Searched for are twelve hex digits in either
  // case, written with colons, hyphens, dots or no separator.
  struct Case {
    const char* stored;
    bool searched;
  } cases[] = {
      {"", false},
      {"00:03", false},
      {"AA:00:00:00:00", false},
      {"AA:00:00:00:00:0G", false},
      {"AA:00-00:00:00:0C", false},
      {" AA:00:00:00:00:0C", false},
      {"AA:00:00:00:00:0C", true},
      {"aa-00-00-00-00-0c", true},
      {"AA00.0000.000C", true},
      {"aa000000000c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
    resetSite(sessions);
    storeDevice(c.stored, "alice");
    std::size_t callsBefore = site().router().calls().size();
    // A and B are both listed, so the record under test is the only one dropped, and any call made
    // now belongs to it.
    std::vector<std::string> lines =
        handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A","AA:00:00:00:00:0B"]})");
    EXPECT_THAT(lines, Contains(std::string("[local][200]Kick User: alice, Mac: ") + c.stored));
    std::vector<sim::CallRecord> calls = site().router().calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
    if (c.searched) {
      ASSERT_EQ(calls.size(), 1u);  // the sim finds no session for these
      EXPECT_EQ(calls[0].param["KEYWORDS"], c.stored);
    } else {
      EXPECT_THAT(calls, IsEmpty());
      EXPECT_THAT(lines, Contains(std::string("kick for MAC \"") + c.stored +
                                  "\" not searched: not a whole MAC address"));
    }
    // No session may end in any case, including the searched ones, since none of the four belongs
    // to the stored MAC.
    EXPECT_EQ(sessionMacs(),
              (std::vector<std::string>{kA, kB, "02:00:03:00:00:01", "00:03:11:22:33:44"}));
    EXPECT_THAT(keys(), ElementsAre(kA, kB));  // removed all the same
  }
}

// A null in place of the list behaves like one entry with an empty text, so it gives the same line
// as [""]. An empty entry leaves out only itself: the whole MAC between two of them is still
// stored.
TEST_F(EventHandlingTest, DeviceWithAnEmptyMacIsNeverStored) {
  struct Case {
    std::string macJson;
    std::vector<std::string> stored;
  } cases[] = {
      {R"([""])", {}},
      {"null", {}},
      {R"(["","CC:00:00:00:00:01",""])", {"CC:00:00:00:00:01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.macJson);
    resetSite({});
    std::vector<std::string> lines = handle(R"({"name":"carol","mac":)" + c.macJson +
                                            R"(,"password":"c","expired_at":")" + expiry + R"("})");
    EXPECT_THAT(lines, Contains("device of carol not stored: its MAC is empty"));
    std::vector<std::string> expected = {kA, kB};
    expected.insert(expected.end(), c.stored.begin(), c.stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(), expected);
    // carol dropping everything then searches only for what was stored
    std::size_t searchesBefore = searchedKeywords().size();
    // Listing nothing makes the handler search for each record carol has, which shows from the
    // router's side that no empty MAC was stored.
    handle(R"({"name":"carol","mac":[]})");
    std::vector<std::string> searched = searchedKeywords();
    searched.erase(searched.begin(),
                   searched.begin() + static_cast<std::ptrdiff_t>(searchesBefore));
    EXPECT_EQ(searched, c.stored);
  }
}

TEST_F(EventHandlingTest, OversizedClientsAreRefusedAndTheRestIsHandled) {
  const std::string longName(kMaxNameBytes + 1, 'n');
  const std::string longPassword(kMaxPasswordBytes + 1, 'p');
  const std::string longMac(kMaxMacBytes + 1, 'F');
  const std::string fullMac(kMaxMacBytes, 'E');
  std::string manyMacs;
  // The loop runs up to and including the bound, giving the texts "0" to "100000": 100001 entries,
  // one too many.
  for (std::size_t i = 0; i <= kMaxMacsPerClient; ++i)
    manyMacs += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\"";
  // A name or password over its bound refuses the whole client, while a MAC over its bound leaves
  // out only that device: of the three listed, "DD:01" and the one of exactly 64 bytes are stored.
  // Too many MACs stop the event earlier, before anything is removed.
  struct Case {
    const char* name;
    std::string client, password, macs;
    std::string line;  // "" for none
    std::vector<std::string> storedForClient;
  } cases[] = {
      {"name at its bound", std::string(kMaxNameBytes, 'n'), "p", R"(["DD:01"])", "", {"DD:01"}},
      {"name over it",
       longName,
       "p",
       R"(["DD:01"])",
       "client not stored: its name is 1025 bytes long (at most 1024)",
       {}},
      {"password over it",
       "dave",
       longPassword,
       R"(["DD:01"])",
       "client dave not stored: its password is 1025 bytes long (at most 1024)",
       {}},
      {"one MAC over it",
       "dave",
       "p",
       "[\"" + longMac + "\",\"" + fullMac + "\",\"DD:01\"]",
       "device of dave not stored: its MAC is 65 bytes long (at most 64)",
       {"DD:01", fullMac}},
      {"too many MACs",
       "dave",
       "p",
       "[" + manyMacs + "]",
       "event for client dave not applied: it lists 100001 MACs (at most 100000)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetSite({{0, kA, "alice", "10.0.0.1"}, {0, kB, "alice", "10.0.0.2"}});
    std::vector<std::string> lines =
        handle(R"({"name":")" + c.client + R"(","mac":)" + c.macs + R"(,"password":")" +
               c.password + R"(","expired_at":")" + expiry + R"("})");
    ASSERT_GE(lines.size(), 1u);
    // The received line is cut off, since it holds the long payload; what remains is the one
    // refusal or nothing.
    std::vector<std::string> after(lines.begin() + 1, lines.end());
    if (c.line.empty()) {
      EXPECT_THAT(after, IsEmpty());
    } else {
      EXPECT_THAT(after, ElementsAre(c.line));
    }
    std::vector<std::string> expected = {kA, kB};
    expected.insert(expected.end(), c.storedForClient.begin(), c.storedForClient.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(), expected);
  }

  // The removal half of a refused event still happens.
  resetSite({{0, kA, "alice", "10.0.0.1"}, {0, kB, "alice", "10.0.0.2"}});
  // Removal and storing are separate steps. B is dropped and kicked first, then the long password
  // stops the storing, so A keeps its former record instead of being stored afresh.
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"],)"
                                          R"("password":")" +
                                          longPassword + R"(","expired_at":")" + expiry + R"("})");
  EXPECT_THAT(lines, ElementsAre(HasSubstr("received msg"),
                                 "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0B",
                                 "client alice not stored: its password is 1025 bytes long (at "
                                 "most 1024)"));
  EXPECT_THAT(sessionMacs(), ElementsAre(kA));
  EXPECT_THAT(keys(), ElementsAre(kA));
  EXPECT_EQ(device(kA)->Password, "pw");  // the record of before
}

// A search that fails would leave the dropped device's sessions in place
// while its record goes: it is tried once more, and each failure shows.
// NAS_MAX_DEVICES: an event stores up to the bound and leaves the rest out
// with one plain line; devices it stores over keep their places.
TEST_F(EventHandlingTest, AnEventBeyondTheBoundStoresUpToItWithOneLine) {
  // The removal comes first and makes room: dropping B leaves A alone, A is stored over in its
  // place, C1 and C2 fill the table to 3, and C3 is the one left out.
  reconfigure([](Config& config) { config.max_devices = 3; });
  EXPECT_THAT(handle(R"({"name":"alice","mac":[")" + std::string(kA) + R"(","C1","C2","C3"],)" +
                     R"("password":"p","expired_at":")" + expiry + R"("})"),
              ElementsAre(HasSubstr("received msg"),
                          "[local][200]Kick User: alice, Mac: " + std::string(kB),
                          "device table full (NAS_MAX_DEVICES=3): MACs of alice left out: 1"));
  EXPECT_THAT(keys(), ElementsAre(kA, "C1", "C2"));
}

TEST_F(EventHandlingTest, FailedSearchIsReportedAndTriedOnceMore) {
  sim::RecordingPeer elsewhere;
  // A redirect target on another origin. The refusal is checked twice: by its line, and at the end
  // by the count of requests that reached this peer, which must be 0.
  const std::string moved = elsewhere.baseUrl("localhost") + "/Action/call";
  const std::string searchFailed = "session search for MAC AA:00:00:00:00:0B failed (";
  const std::string retry = "[local][401]Web Login Token Expired, Retry";
  // A refused or redirected search is made twice at most, and the kick follows only if the second
  // succeeds. An expired key is different: the one search already makes 4 calls with 3 retry lines
  // between them, and it is not repeated as a whole, so the count is 4 and not 8.
  struct Case {
    const char* name;
    std::function<void()> script;
    std::vector<std::string> failureLines;  // after the kick line
    std::size_t searches;
    bool kicked;
  } cases[] = {
      {"refused once",
       [&] { site().router().forceResultNext("ppp_online/show", "40001", 1); },
       {searchFailed + "router answered Result 40001), trying once more"},
       2,
       true},
      {"refused twice",
       [&] { site().router().forceResultNext("ppp_online/show", "40001", 2); },
       {searchFailed + "router answered Result 40001), trying once more",
        searchFailed + "router answered Result 40001)"},
       2,
       false},
      {"failed on the wire once",
       [&] { site().router().redirectNext("ppp_online/show", 307, moved, 1); },
       {"redirect to another origin refused: " + moved,
        searchFailed + "redirect to another origin refused: " + moved + "), trying once more"},
       2,
       true},
      // four fresh logins did not help: no four more
      {"key kept expiring",
       [&] { site().router().setAlwaysExpired(true); },
       {retry, retry, retry,
        "router: session key still expired after 4 logins; ppp_online show call given up",
        searchFailed + "session key kept expiring)"},
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetSite({{57, kA, "alice", "10.0.0.1"}, {58, kB, "alice", "10.0.0.2"}});
    // Set up after the reset and just before the event, so that the limited failures meet this
    // case's searches.
    c.script();
    std::size_t searchesBefore = site().router().callsTo("ppp_online/show").size();
    std::vector<std::string> lines = handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"]})");
    // The first line is taken over from the result, as it is not under test here; the check for an
    // empty result keeps the index valid.
    std::vector<std::string> expected = {lines.empty() ? "" : lines[0],
                                         "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0B"};
    expected.insert(expected.end(), c.failureLines.begin(), c.failureLines.end());
    EXPECT_EQ(lines, expected);
    // Undone after every case, as this setting lasts until it is switched off, unlike the failures
    // given a count.
    site().router().setAlwaysExpired(false);
    EXPECT_EQ(site().router().callsTo("ppp_online/show").size() - searchesBefore, c.searches);
    EXPECT_EQ(site().router().hasSessionFor(kB), !c.kicked);
    EXPECT_TRUE(site().router().hasSessionFor(kA));
    // The record goes whether or not the kick succeeded, because the table is updated before the
    // router is asked.
    EXPECT_THAT(keys(), ElementsAre(kA));
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

}  // namespace
}  // namespace nas
