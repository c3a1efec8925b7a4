#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/event_handler.h"
#include "tests/support/site_agent.h"

namespace nas {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// alice has A and B in the table and an authenticated session for each at
// the router.
class EventHandlingTest : public testing::SiteAgentTest {
 protected:
  void SetUp() override {
    SiteAgentTest::SetUp();
    storeDevice(kA, "alice", "old", "10.0.0.1", true, true);
    storeDevice(kB, "alice", "old", "10.0.0.2", true, true);
    site().router().setSessions({{0, kA, "alice", "10.0.0.1"}, {0, kB, "alice", "10.0.0.2"}});
  }

  std::vector<std::string> handle(const std::string& payload) {
    return stderrLinesOf([&] { messagePubHandler(agent(), payload); });
  }

  std::vector<std::int64_t> kickedIds() {
    std::vector<std::int64_t> ids;
    for (const sim::CallRecord& call : site().router().callsTo("ppp_online/kick"))
      ids.push_back(call.param["id"].get<std::int64_t>());
    return ids;
  }

  const std::string expiry = sim::expiryText(std::chrono::hours(2));
  static constexpr const char* kA = "AA:00:00:00:00:0A";
  static constexpr const char* kB = "AA:00:00:00:00:0B";
};

TEST_F(EventHandlingTest, BothListedKicksNothingAndStoresAfresh) {
  std::string payload = R"({"name":"Alice","mac":["AA:00:00:00:00:0A","AA:00:00:00:00:0B"],)"
                        R"("password":"new","expired_at":")" +
                        expiry + R"("})";
  std::vector<std::string> lines = handle(payload);
  EXPECT_THAT(lines,
              ElementsAre(R"([mqtt][200]received msg:  {"name":"Alice","mac":["AA:00:00:00:00:0A",)"
                          R"("AA:00:00:00:00:0B"],"password":"********","expired_at":")" +
                          expiry + R"("})"));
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
  EXPECT_FALSE(device(kA)->Auth);
}

TEST_F(EventHandlingTest, EmptyListWithoutExpiryRemovesEverything) {
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":[]})");
  EXPECT_THAT(lines, ElementsAre(R"([mqtt][200]received msg:  {"name":"alice","mac":[]})",
                                 "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0A",
                                 "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0B"));
  EXPECT_EQ(kickedIds().size(), 2u);
  EXPECT_THAT(keys(), IsEmpty());
}

TEST_F(EventHandlingTest, MacsCompareByteForByte) {
  std::vector<std::string> lines =
      handle(R"({"name":"alice","mac":["aa:00:00:00:00:0a","AA:00:00:00:00:0B"],"password":"p",)"
             R"("expired_at":")" +
             expiry + R"("})");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[local][200]Kick User: alice, Mac: AA:00:00:00:00:0A");
  EXPECT_THAT(keys(), ElementsAre("AA:00:00:00:00:0B", "aa:00:00:00:00:0a"));
}

TEST_F(EventHandlingTest, UnknownClientStoresWithoutKicking) {
  std::vector<std::string> lines = handle(R"({"name":"dave","mac":["DD:01","DD:02"],)"
                                          R"("password":"d","expired_at":")" +
                                          expiry + R"("})");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_THAT(site().router().calls(), IsEmpty());
  EXPECT_THAT(keys(), ElementsAre(kA, kB, "DD:01", "DD:02"));
  EXPECT_EQ(device("DD:02")->Name, "dave");
}

TEST_F(EventHandlingTest, KickOfEverySessionTheRouterFinds) {
  site().router().setSessions({{57, kB, "alice", "10.0.0.2"},
                               {58, kB, "alice", "10.0.0.3"},
                               {59, kB, "alice", "10.0.0.4"}});
  handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"]})");
  EXPECT_THAT(kickedIds(), ElementsAre(57, 58, 59));
  std::vector<sim::CallRecord> kicks = site().router().callsTo("ppp_online/kick");
  EXPECT_EQ(kicks[0].request.body,
            R"({"action":"kick","func_name":"ppp_online","param":{"id":57}})");
}

TEST_F(EventHandlingTest, RefusedKickIsReportedAndTriedOnceMore) {
  site().router().setSessions({{57, kB, "alice", "10.0.0.2"}});
  site().router().forceResult("ppp_online/kick", "40001");
  std::vector<std::string> lines = handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"]})");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], ::testing::HasSubstr("57"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(kB));
  EXPECT_THAT(lines[3], ::testing::HasSubstr("57"));
  EXPECT_EQ(kickedIds().size(), 2u);
  EXPECT_THAT(keys(), ElementsAre(kA));  // removed all the same
}

TEST_F(EventHandlingTest, NoSearchRowsMeansNoKick) {
  site().router().setSessions({});
  handle(R"({"name":"alice","mac":["AA:00:00:00:00:0A"]})");
  EXPECT_EQ(site().router().callsTo("ppp_online/show").size(), 1u);
  EXPECT_THAT(kickedIds(), IsEmpty());
}

TEST_F(EventHandlingTest, BadPayloadsTakeTheDocumentedPath) {
  storeDevice("EE:01", "");  // a record with an empty name
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> keysAfter;
  } cases[] = {
      // not JSON: empty name, so the empty-named record goes; nothing stored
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
    if (std::string(c.name) != "not json") expected.push_back("EE:01");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(), expected);
  }
}

TEST_F(EventHandlingTest, UnreadableExpiryIsReportedByMacWithoutPassword) {
  std::vector<std::string> lines =
      handle(R"({"name":"zed","mac":["ZZ:01"],"password":"s3cret","expired_at":"soon"})");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::HasSubstr("ZZ:01"));
  EXPECT_THAT(lines[1], ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_FALSE(device("ZZ:01"));
}

}  // namespace
}  // namespace nas
