/*
 * Checks the device table through its public calls, comparing what the visits, lookups, purge and
 * rollbacks give with expected records. Most tests share a fixture whose wall and steady clocks
 * move only when the test moves them, so expiry is exact to the nanosecond. The fixture's lookup
 * and store helpers each open a transaction of their own and copy the result out, so they must not
 * be called inside a transaction body, where the table refuses nesting. Inside a body the tests
 * use the transaction itself, plus the helpers that only read the clocks. The last three tests
 * build tables on the real clocks and use expiry dates far ahead.
 */
#include "devices/device_table.h"

#include <cctz/time_zone.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "devices/device.h"
#include "devices/stored_device.h"

namespace nas {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using StoreResult = DeviceTable::Transaction::StoreResult;
using std::chrono::seconds;

// 2024-01-01 08:00:00 in Asia/Shanghai.
constexpr std::int64_t kStartUnix = 1704067200;

// A table on clocks the test moves by hand: the wall clock (whole seconds
// since the epoch) and the steady clock the expiry instants live on.
class DeviceTableTest : public ::testing::Test {
 protected:
  // Creates the four indexes while the table is still empty, in the order the table documents.
  // Without them visitByName() would scan and visitIndex() would return false.
  DeviceTableTest() {
    for (const char* index : {"Mac", "Auth", "Online", "Name"}) table_.createIndex(index);
  }

  // Moves both clocks, but the wall clock only by the whole seconds in this one step: the cast
  // drops the rest and does not carry it over. advance(1 ns) therefore leaves the wall clock
  // alone, and two steps of 0.6 s would move it by nothing.
  void advance(DeviceTable::Clock::duration by) {
    steadyTicks_ += by.count();
    unixNow_ += std::chrono::duration_cast<seconds>(by).count();
  }

  // The expiry text `fromNow` seconds after the wall clock's now.
  std::string expiryIn(std::int64_t fromNow) const {
    // Loaded once, at the first call, and shared by later ones. The text has to be in the zone the
    // table reads ExpiredAt in, or each time to live would be off by the difference between the
    // zones. At the start, expiryIn(90) gives 2024-01-01 08:01:30.
    static const cctz::time_zone zone = [] {
      cctz::time_zone z;
      cctz::load_time_zone("Asia/Shanghai", &z);
      return z;
    }();
    return cctz::format("%Y-%m-%d %H:%M:%S",
                        std::chrono::system_clock::from_time_t(unixNow_ + fromNow), zone);
  }

  // Auth, Online and IP keep their defaults. The expiry text is fixed when this is called, so a
  // device built now and stored later has less time to live. The Password is derived from the
  // Name, so a record that mixed two clients' texts would compare unequal.
  Device device(const std::string& mac, const std::string& name, std::int64_t expiresIn) const {
    return Device{
        .Name = name, .Mac = mac, .Password = "pw-" + name, .ExpiredAt = expiryIn(expiresIn)};
  }

  // The result starts as kBadExpiry, so a body that never ran cannot pass for a successful store.
  // The body returns true even when the store is refused: a refusal changes nothing, so there is
  // nothing to roll back.
  StoreResult store(const std::string& key, const Device& device) {
    StoreResult result = StoreResult::kBadExpiry;
    table_.update([&](DeviceTable::Transaction& tx) {
      result = tx.storeDevice(key, device);
      return true;
    });
    return result;
  }
  StoreResult store(const Device& device) { return store(device.Mac, device); }

  // Returns a copy of the record, which stays valid after the transaction ends, unlike the view
  // find() gives.
  std::optional<Device> get(std::string_view key) {
    std::optional<Device> found;
    table_.update([&](DeviceTable::Transaction& tx) {
      found = tx.get(key);
      return true;
    });
    return found;
  }

  // Commits whether or not the key was found, and passes on what the transaction's remove() said.
  bool remove(std::string_view key) {
    bool found = false;
    table_.update([&](DeviceTable::Transaction& tx) {
      found = tx.remove(key);
      return true;
    });
    return found;
  }

  // The keys are copied into strings because the views handed to the visitor are valid only during
  // the call.
  std::vector<std::string> keysInOrder() {
    std::vector<std::string> keys;
    table_.update([&](DeviceTable::Transaction& tx) {
      tx.visitAll([&](std::string_view key, const DeviceView&) { keys.emplace_back(key); });
      return true;
    });
    return keys;
  }

  // Goes through the Name index, so it also shows whether a change to a record reached that index
  // and not only the key map.
  std::vector<std::string> keysNamed(std::string_view name) {
    std::vector<std::string> keys;
    table_.update([&](DeviceTable::Transaction& tx) {
      tx.visitByName(name,
                     [&](std::string_view key, const DeviceView&) { keys.emplace_back(key); });
      return true;
    });
    return keys;
  }

  // Fails the test when no index was created under this name, so that an empty result means no
  // live records rather than a missing index.
  std::vector<std::string> keysByIndex(std::string_view index) {
    std::vector<std::string> keys;
    table_.update([&](DeviceTable::Transaction& tx) {
      EXPECT_TRUE(tx.visitIndex(
          index, [&](std::string_view key, const DeviceView&) { keys.emplace_back(key); }));
      return true;
    });
    return keys;
  }

  // The clocks are atomic because the purge thread may read them while the test moves them. They
  // are declared before the table, so they exist before its clock functions can be called and are
  // destroyed only after its destructor has joined the purge thread.
  std::atomic<std::int64_t> unixNow_{kStartUnix};
  std::atomic<DeviceTable::Clock::rep> steadyTicks_{
      std::chrono::duration_cast<DeviceTable::Clock::duration>(std::chrono::hours(5)).count()};
  DeviceTable table_{
      [this] { return unixNow_.load(); },
      [this] {
        return DeviceTable::Clock::time_point(DeviceTable::Clock::duration(steadyTicks_.load()));
      }};
};

TEST_F(DeviceTableTest, RecordLivesForItsTimeToLiveThenThePurgeRemovesIt) {
  ASSERT_EQ(store(device("m1", "alice", 90)), StoreResult::kStored);
  EXPECT_TRUE(get("m1").has_value());
  advance(seconds(90));
  EXPECT_TRUE(get("m1").has_value()) << "expired only once now is strictly after the instant";
  EXPECT_EQ(table_.purgeExpired(), 0u);
  // One nanosecond moves only the steady clock, which is enough: the record expires by its steady
  // instant, and the wall clock still reads the same second.
  advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(get("m1").has_value());
  EXPECT_THAT(keysInOrder(), IsEmpty());
  EXPECT_THAT(keysNamed("alice"), IsEmpty());
  // Absence and removal are separate steps: the lookups above already hide the record, while its
  // memory is held until a purge.
  EXPECT_EQ(table_.sizeForTesting(), 1u);  // absent, but not yet purged
  EXPECT_EQ(table_.purgeExpired(), 1u);
  EXPECT_EQ(table_.sizeForTesting(), 0u);
}

TEST_F(DeviceTableTest, PurgeThreadRemovesExpiredRecordsWithinAboutASecond) {
  table_.startPurge();
  table_.startPurge();  // a second start is harmless
  store(device("short", "a", 90));
  store(device("long", "b", 3600));
  advance(seconds(91));
  // The deadline is on the real clock, since the table's own steady clock stands still here and
  // would never reach it. Five seconds leave room for several purge rounds on a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while (table_.sizeForTesting() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(table_.sizeForTesting(), 1u);
  EXPECT_TRUE(get("long").has_value());
  // the destructor stops and joins the purge thread
}

TEST_F(DeviceTableTest, PurgeRemovesOnlyExpiredRecords) {
  // The times to live run from 10 to 309 seconds, one record per second, so the purge has to stop
  // at exactly the right place in its expiry order.
  for (int i = 0; i < 300; ++i) store(device("m" + std::to_string(i), "n", 10 + i));
  store(device("past", "n", -5));
  advance(seconds(110));  // records 0..99 (ttl 10..109) and "past" are expired; 100 has 110 left 0
  // 100 records with a time to live of 10 to 109, plus "past", make 101, leaving 200 of the 301
  // stored. Record 100 expires exactly at the present instant and must stay.
  EXPECT_EQ(table_.purgeExpired(), 101u);
  EXPECT_EQ(table_.sizeForTesting(), 200u);
  EXPECT_FALSE(get("m99").has_value());
  EXPECT_TRUE(get("m100").has_value());
  EXPECT_EQ(table_.purgeExpired(), 0u);
}

TEST_F(DeviceTableTest, ExpiryInThePastOrNowIsAbsentAtOnce) {
  // Zero is the edge case: an instant equal to now normally still counts as live, yet a record
  // stored with no time left must be absent at once. The removal at the end of each round leaves
  // the table empty for the next.
  for (std::int64_t fromNow : {-1, -365 * 86400, 0}) {
    SCOPED_TRACE(fromNow);
    ASSERT_EQ(store(device("m", "alice", fromNow)), StoreResult::kStored);
    EXPECT_FALSE(get("m").has_value());
    EXPECT_THAT(keysInOrder(), IsEmpty());
    EXPECT_THAT(keysNamed("alice"), IsEmpty());
    EXPECT_EQ(table_.sizeForTesting(), 1u);
    EXPECT_TRUE(remove("m")) << "an expired record still counts as found";
    EXPECT_FALSE(remove("m"));
  }
}

TEST_F(DeviceTableTest, ExpiryFarAheadNeverComes) {
  // Nearly 8000 years ahead is more than a 64-bit count of nanoseconds can hold (about 292 years),
  // so a plain conversion of the time to live would overflow and could put the expiry in the past.
  store(Device{.Mac = "m", .ExpiredAt = "9999-12-31 23:59:59"});
  advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(get("m").has_value());
  EXPECT_EQ(table_.purgeExpired(), 0u);
}

TEST_F(DeviceTableTest, TimeToLiveIsRecomputedOnEveryStore) {
  Device d = device("m", "alice", 100);
  store(d);
  advance(seconds(60));
  d.Online = true;
  // ExpiredAt is unchanged, so the record still ends 100 seconds after the first store. At 101
  // seconds it is gone; a fresh 100 seconds counted from here would have kept it until 160.
  store(d);  // 40 seconds left, not 100 again
  advance(seconds(41));
  EXPECT_FALSE(get("m").has_value());

  // Stored at second 101 with 30 seconds left, over a record that is expired but not purged. It is
  // live at 130 and gone at 132.
  d.ExpiredAt = expiryIn(30);
  store(d);  // a later expiry brings it back for 30 seconds
  advance(seconds(29));
  EXPECT_TRUE(get("m").has_value());
  advance(seconds(2));
  EXPECT_FALSE(get("m").has_value());
}

// Stored again with the same ExpiredAt within the same wall-clock second, a
// record keeps its instant (the whole-second time to live is the same); a
// wall clock that moved by a second or more gives a new one.
TEST_F(DeviceTableTest, SameExpiryStoredAgainKeepsItsInstantUnlessTheWallClockMoved) {
  Device d = device("m", "alice", 10);
  store(d);
  // Only the steady clock moves, by 0.7 s, so both stores compute the same time to live of 10
  // whole seconds. Measuring the instant anew would put it at 10.7 s, and the record would still
  // be live at the check, which falls exactly there.
  steadyTicks_ += std::chrono::nanoseconds(std::chrono::milliseconds(700)).count();
  d.Online = true;
  store(d);
  advance(seconds(10));  // 10.7 s after the first store
  EXPECT_FALSE(get("m").has_value()) << "the instant of the first store holds";

  d = device("n", "bob", 10);
  store(d);
  // Here the second store computes 10 - 5 = 5 seconds, so the record is gone after 6. Had it kept
  // the first instant, it would have lived for 10.
  unixNow_ += 5;  // the wall clock set forward: 5 s of the 10 are gone
  store(d);
  advance(seconds(6));
  EXPECT_FALSE(get("n").has_value()) << "the time to live was measured again";
}

TEST_F(DeviceTableTest, ExpiryFollowsElapsedTimeNotWallClockJumps) {
  store(device("m", "alice", 90));
  // Nothing is stored after the jump, so the time to live is not computed again and the instant on
  // the steady clock stands.
  unixNow_ += 86400;  // the wall clock jumps a day ahead
  EXPECT_TRUE(get("m").has_value());
  advance(seconds(91));
  EXPECT_FALSE(get("m").has_value());
}

TEST_F(DeviceTableTest, StoringUnderAnExistingKeyReplacesRecordAndExpiry) {
  store(device("m", "alice", 1000));
  Device replacement = device("m", "bob", 10);
  replacement.IP = "10.0.0.2";
  store(replacement);
  EXPECT_EQ(get("m"), replacement);
  EXPECT_EQ(table_.sizeForTesting(), 1u);
  EXPECT_THAT(keysNamed("alice"), IsEmpty());
  EXPECT_THAT(keysNamed("bob"), ElementsAre("m"));
  // The old record had 1000 seconds to live; its instant must not survive the replacement.
  advance(seconds(11));
  EXPECT_FALSE(get("m").has_value());
}

TEST_F(DeviceTableTest, UnreadableExpiryStoresNothingAndKeepsTheOldRecord) {
  const Device old = device("m", "alice", 1000);
  store(old);
  // An empty text, a month out of range, a leading space and a plain word: the reading is strict
  // and does not skip blanks.
  for (const char* bad : {"", "2024-13-01 00:00:00", " 2030-01-01 00:00:00", "tomorrow"}) {
    SCOPED_TRACE(bad);
    Device d = device("m", "bob", 0);
    d.ExpiredAt = bad;
    EXPECT_EQ(store(d), StoreResult::kBadExpiry);
    // The same device under a key not yet held, to show that a refused store adds no record, as
    // well as leaving an old one alone.
    EXPECT_EQ(store("other", d), StoreResult::kBadExpiry);
    EXPECT_EQ(get("m"), old);
    EXPECT_FALSE(get("other").has_value());
    EXPECT_THAT(keysNamed("bob"), IsEmpty());
  }
  EXPECT_EQ(table_.sizeForTesting(), 1u);
}

TEST_F(DeviceTableTest, RemoveReportsWhetherARecordWasThere) {
  store(device("m", "alice", 100));
  EXPECT_FALSE(remove("absent"));
  EXPECT_FALSE(remove("M")) << "keys are compared byte for byte";
  EXPECT_TRUE(remove("m"));
  EXPECT_FALSE(get("m").has_value());
  EXPECT_FALSE(remove("m"));

  store(device("m", "alice", 100));
  advance(seconds(101));
  // remove() answers true for a record that get() would no longer return; callers must not take
  // its result as proof that the record was live.
  EXPECT_TRUE(remove("m")) << "expired but not purged";
  EXPECT_EQ(table_.sizeForTesting(), 0u);
}

TEST_F(DeviceTableTest, RemoveAllEmptiesTheTableAndLeavesIndexesUsable) {
  for (int i = 0; i < 200; ++i)
    store(device("m" + std::to_string(i), i % 2 ? "alice" : "bob", 100));
  table_.update([](DeviceTable::Transaction& tx) {
    tx.removeAll();
    return true;
  });
  EXPECT_EQ(table_.sizeForTesting(), 0u);
  EXPECT_THAT(keysInOrder(), IsEmpty());
  EXPECT_THAT(keysNamed("alice"), IsEmpty());
  EXPECT_THAT(keysByIndex("Mac"), IsEmpty());

  // Stored in the order b, a and with different case, so the results below can only come from the
  // order of the keys and the folding of the Name.
  store(device("b", "Alice", 100));
  store(device("a", "alice", 100));
  EXPECT_THAT(keysNamed("ALICE"), ElementsAre("a", "b"));
  EXPECT_THAT(keysByIndex("Name"), ElementsAre("a", "b"));
  EXPECT_THAT(keysInOrder(), ElementsAre("a", "b"));
}

TEST_F(DeviceTableTest, VisitByNameFoldsOnlyAToZ) {
  struct Entry {
    const char* key;
    const char* name;
  };
  // Names that differ by a trailing space, an extra letter or a missing one must not match: the
  // lookup compares the whole Name, not a prefix or a trimmed text.
  const Entry entries[] = {
      {"k5", "Alice"},        {"k1", "alice"}, {"k3", "Alice "},
      {"k4", "Alicee"},       {"k2", "Alic"},  {"k6", "\xc3\x89lise"},  // É
      {"k7", "\xc3\xa9lise"},                                           // é
      {"k8", "ALICE"},        {"k0", "bob"},
  };
  for (const Entry& e : entries) store(device(e.key, e.name, 100));
  EXPECT_THAT(keysNamed("ALICE"), ElementsAre("k1", "k5", "k8"));
  EXPECT_THAT(keysNamed("alice"), ElementsAre("k1", "k5", "k8"));
  EXPECT_THAT(keysNamed("alice "), ElementsAre("k3"));
  // The two accented letters differ only in their second byte (0x89 and 0xa9), which is left as it
  // is, while the ASCII letters after them are folded. Each spelling therefore finds its own
  // record only.
  EXPECT_THAT(keysNamed("\xc3\xa9LISE"), ElementsAre("k7"));
  EXPECT_THAT(keysNamed("\xc3\x89LISE"), ElementsAre("k6"));
  EXPECT_THAT(keysNamed(""), IsEmpty());
  EXPECT_THAT(keysNamed("carol"), IsEmpty());
}

// The Name index groups records by a 32-bit hash of the folded Name; these
// two Names share one, and neither lookup may return the other's records.
TEST_F(DeviceTableTest, VisitByNameKeepsNamesOfTheSameHashApart) {
  store(device("k1", "user612382", 100));
  store(device("k2", "user449599", 100));
  store(device("k3", "USER612382", 100));
  EXPECT_THAT(keysNamed("user449599"), ElementsAre("k2"));
  EXPECT_THAT(keysNamed("user612382"), ElementsAre("k1", "k3"));
  // The entry to take out of the index shares its hash with k2 and its folded Name with k3, so
  // only the key tells which one is meant. The result of remove() also decides the commit.
  table_.update([](DeviceTable::Transaction& tx) { return tx.remove("k1"); });
  EXPECT_THAT(keysNamed("user612382"), ElementsAre("k3"));
  EXPECT_THAT(keysNamed("user449599"), ElementsAre("k2"));
}

TEST_F(DeviceTableTest, VisitAllGoesInUnsignedByteOrderOfKeys) {
  // Bytes from 0x80 up must sort after ASCII; compared as signed characters they would come first.
  // The empty text is a valid key, and a key sorts before any longer key that begins with it.
  for (const char* key : {"a", "\xc3\xa9", "B", "", "A0", "\x7f", "a\x01"})
    store(device(key, "n", 100));
  EXPECT_THAT(keysInOrder(), ElementsAre("", "A0", "B", "a", "a\x01", "\x7f", "\xc3\xa9"));
}

TEST_F(DeviceTableTest, VisitorMayStoreTheRecordItVisits) {
  // The keys run from m1000 to m1499, all of one length, so text order equals number order. At 64
  // records per leaf they span several leaves of the key map.
  for (int i = 0; i < 500; ++i) store(device("m" + std::to_string(1000 + i), "alice", 100));
  std::vector<std::string> visited;
  table_.update([&](DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view key, const DeviceView& d) {
      visited.emplace_back(key);
      // The record is copied out before the store, because afterwards only the key is still valid.
      // The new Name also moves the record within the Name index while the visit is under way.
      Device changed = d.toDevice();
      changed.Auth = true;
      changed.Name = "bob";
      changed.IP = "10.1.2." + std::to_string(visited.size());  // a longer record
      EXPECT_EQ(tx.storeDevice(key, changed), StoreResult::kStored);
      EXPECT_EQ(tx.get(key), changed) << "the write takes effect at once";
    });
    return true;
  });
  // Equal lists mean that each record was visited once and in order, even though its allocation
  // could be replaced during the visit.
  EXPECT_EQ(visited, keysInOrder());
  EXPECT_EQ(visited.size(), 500u);
  EXPECT_THAT(keysNamed("alice"), IsEmpty());
  EXPECT_EQ(keysNamed("bob"), visited);
  EXPECT_TRUE(get("m1000")->Auth);
}

TEST_F(DeviceTableTest, VisitorMayRemoveTheRecordItVisits) {
  for (int i = 0; i < 500; ++i) store(device("m" + std::to_string(1000 + i), "alice", 100));
  std::vector<std::string> before = keysInOrder();
  std::vector<std::string> visited;
  table_.update([&](DeviceTable::Transaction& tx) {
    // The visit has to find its next record after the current one is gone, including when a whole
    // leaf has been emptied behind it.
    tx.visitAll([&](std::string_view key, const DeviceView&) {
      visited.emplace_back(key);
      EXPECT_TRUE(tx.remove(key));
    });
    return true;
  });
  EXPECT_EQ(visited, before);
  EXPECT_EQ(table_.sizeForTesting(), 0u);
}

TEST_F(DeviceTableTest, StoreAgainChangesOnlyWhatItNamesAndKeepsTheRestIntact) {
  // From an empty IP to one that fits the record's allocation (written in
  // place, over the very bytes the other texts are read from), to a longer
  // one (a new allocation), and back to a shorter one.
  struct Case {
    const char* what;
    DeviceTable::Transaction::Change change;
  } const cases[] = {
      {"flags only", {.online = true, .auth = true}},
      {"an IP a little longer", {.ip = "1.2.3.4"}},
      {"an IP much longer", {.online = true, .ip = "fd00:aaaa:bbbb:cccc:dddd:eeee:ffff:1234"}},
      {"an IP shorter again", {.ip = "10.0.0.1"}},
      {"the IP emptied", {.auth = false, .ip = ""}},
  };
  // The Mac differs from the key, so the record has to hold it separately, and the Name has a
  // capital, so the lookup below also checks the folded index entry after each rewrite.
  Device expected{.Name = "Alice",
                  .Mac = "A4:5E:60:00:00:01",
                  .Password = "a password of some length",
                  .ExpiredAt = expiryIn(100)};
  store("key-not-the-mac", expected);
  for (const Case& c : cases) {
    table_.update([&](DeviceTable::Transaction& tx) {
      EXPECT_EQ(tx.storeAgain("key-not-the-mac", c.change), StoreResult::kStored) << c.what;
      return true;
    });
    expected.Online = c.change.online.value_or(expected.Online);
    expected.Auth = c.change.auth.value_or(expected.Auth);
    if (c.change.ip) expected.IP = std::string(*c.change.ip);
    EXPECT_EQ(get("key-not-the-mac"), expected) << c.what;
    EXPECT_THAT(keysNamed("alice"), ElementsAre("key-not-the-mac")) << c.what;
  }
  advance(seconds(99));  // its expiry came from ExpiredAt every time
  EXPECT_TRUE(get("key-not-the-mac").has_value());
  advance(seconds(2));
  EXPECT_FALSE(get("key-not-the-mac").has_value());
}

TEST_F(DeviceTableTest, StoreAgainFindsNothingUnderAMissingOrExpiredKey) {
  store(device("soon", "alice", 5));
  advance(seconds(6));
  table_.update([&](DeviceTable::Transaction& tx) {
    // The two misses differ inside the table: "absent" has no record, while "soon" is still held
    // but expired. storeAgain() treats both alike, so it cannot bring an expired record back; only
    // storeDevice() can.
    EXPECT_EQ(tx.storeAgain("absent", {.online = true}), std::nullopt);
    EXPECT_EQ(tx.storeAgain("soon", {.online = true}), std::nullopt);
    EXPECT_EQ(tx.find("soon"), std::nullopt);
    return true;
  });
  EXPECT_EQ(keysInOrder(), std::vector<std::string>{});
}

TEST_F(DeviceTableTest, VisitorMayStoreAgainTheRecordItVisits) {
  for (int i = 0; i < 300; ++i) store(device("m" + std::to_string(1000 + i), "alice", 100));
  std::size_t visited = 0;
  table_.update([&](DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view key, const DeviceView&) {
      // The text grows as the count goes from 1 to 300, so rewrites of different lengths are
      // mixed. The table keeps the IP as plain text, and each record gets its own so that a write
      // to the wrong one would show.
      const std::string ip = "10.1." + std::to_string(++visited);
      EXPECT_EQ(tx.storeAgain(key, {.online = true, .ip = ip}), StoreResult::kStored);
      EXPECT_EQ(tx.find(key)->IP, ip) << "the write takes effect at once";
    });
    return true;
  });
  EXPECT_EQ(visited, 300u);
  // m1299 is the last key in order, hence the 300th visited.
  EXPECT_EQ(get("m1299")->IP, "10.1.300");
  EXPECT_EQ(get("m1299")->Password, "pw-alice");
}

TEST_F(DeviceTableTest, ReadBackAndStoredAgainKeepsEveryField) {
  // The Password holds characters that JSON must or may escape, the Name has text beyond ASCII,
  // and ExpiredAt carries a fraction of a second. The fraction plays no part in whole-second
  // expiry, yet it must come back as written.
  Device original{.Auth = true,
                  .Online = false,
                  .Name = "Alice \xe7\x8e\x8b",
                  .IP = "192.168.1.20",
                  .Mac = "A4:5E:60:00:00:01",
                  .Password = "p\"w\\<>&",
                  .ExpiredAt = expiryIn(100) + ".25"};
  store("key-not-the-mac", original);  // Mac that differs from the key is kept too
  store(original);
  for (const std::string key : {"key-not-the-mac", "A4:5E:60:00:00:01"}) {
    table_.update([&](DeviceTable::Transaction& tx) {
      // Goes through the JSON text and back, so a field lost or altered by either conversion would
      // be written into the table and show in the comparison below.
      Device readBack = fromStoredJson(toStoredJson(*tx.get(key)));
      readBack.Online = true;
      return tx.storeDevice(key, readBack) == StoreResult::kStored;
    });
    Device expected = original;
    expected.Online = true;
    EXPECT_EQ(get(key), expected);
  }
}

TEST_F(DeviceTableTest, FailedTransactionLeavesNoTrace) {
  store(device("kept", "alice", 100));
  store(device("gone", "alice", 100));
  const std::vector<std::string> before = keysInOrder();
  const Device kept = *get("kept");

  bool returned = table_.update([&](DeviceTable::Transaction& tx) {
    tx.storeDevice("new", device("new", "alice", 100));
    // Replaced twice in one transaction: rollback must return to the record from before the
    // transaction, not to the one stored in between.
    tx.storeDevice("kept", device("kept", "bob", 5));  // replaced, shorter expiry
    tx.storeDevice("kept", device("kept", "carol", 5));
    EXPECT_TRUE(tx.remove("gone"));
    tx.storeDevice("gone", device("gone", "dave", 5));
    return false;
  });
  EXPECT_FALSE(returned);
  EXPECT_EQ(keysInOrder(), before);
  EXPECT_EQ(get("kept"), kept);
  EXPECT_THAT(keysNamed("alice"), ElementsAre("gone", "kept"));
  EXPECT_THAT(keysNamed("bob"), IsEmpty());
  // Stores with 5 seconds to live were rolled back. Had any of them been left in the expiry index,
  // the purge below would remove something.
  advance(seconds(50));  // the restored records keep their own expiry
  EXPECT_TRUE(get("kept").has_value());
  EXPECT_EQ(table_.purgeExpired(), 0u);
}

TEST_F(DeviceTableTest, RemoveAllIsRolledBackWithWhatFollowedIt) {
  for (int i = 0; i < 300; ++i) store(device("m" + std::to_string(i), "alice", 100));
  const std::vector<std::string> before = keysInOrder();
  table_.update([&](DeviceTable::Transaction& tx) {
    // Changes stand before, between and after two delete-alls, so undoing them in any order but
    // the reverse would lose m1's original record or leave a "bob" behind.
    tx.storeDevice("m1", device("m1", "bob", 100));
    tx.removeAll();
    tx.storeDevice("m2", device("m2", "bob", 100));
    tx.storeDevice("x", device("x", "bob", 100));
    tx.removeAll();
    tx.storeDevice("y", device("y", "bob", 100));
    return false;
  });
  EXPECT_EQ(keysInOrder(), before);
  EXPECT_EQ(keysNamed("alice"), before);
  EXPECT_THAT(keysNamed("bob"), IsEmpty());
  advance(seconds(101));
  // All 300 going at once shows that the rollback restored the expiry index too, not only the keys
  // and Names checked above.
  EXPECT_EQ(table_.purgeExpired(), 300u);
}

TEST_F(DeviceTableTest, ThrowingBodyIsRolledBackAndTheErrorPassedOn) {
  store(device("m", "alice", 100));
  // The return type is spelled out because the body has no return statement: it would be deduced
  // as void, which does not fit a body returning bool.
  EXPECT_THROW(table_.update([&](DeviceTable::Transaction& tx) -> bool {
    tx.remove("m");
    tx.storeDevice("n", device("n", "alice", 100));
    throw std::runtime_error("network down");
  }),
               std::runtime_error);
  EXPECT_THAT(keysInOrder(), ElementsAre("m"));
}

TEST_F(DeviceTableTest, NestedTransactionIsRefused) {
  store(device("m", "alice", 100));
  EXPECT_THROW(table_.update([&](DeviceTable::Transaction& tx) {
    tx.remove("m");
    // The inner call throws inside the outer body, which ends that body by an exception. The outer
    // transaction is then rolled back as for any other throw, so "m" is back afterwards.
    table_.update([](DeviceTable::Transaction&) { return true; });
    return true;
  }),
               std::logic_error);
  EXPECT_THAT(keysInOrder(), ElementsAre("m"));
  EXPECT_EQ(store(device("n", "alice", 100)), StoreResult::kStored);  // the table still works
}

TEST_F(DeviceTableTest, UnreadIndexesHaveTheirDefinedOrder) {
  struct Entry {
    const char* key;
    const char* mac;
    bool auth, online;
    const char* name;
  };
  const Entry entries[] = {
      {"k1", "b", true, false, "Zed"}, {"k2", "A", false, true, "amy"},
      {"k3", "a", true, true, "Amy"},  {"k4", "\xc3\xa0", false, false, "bo"},
      {"k0", "B", false, true, "zed"},
  };
  for (const Entry& e : entries) {
    Device d = device(e.mac, e.name, 100);
    d.Auth = e.auth;
    d.Online = e.online;
    store(e.key, d);
  }
  // Folded, the Macs are a (k2, k3), b (k0, k1) and an accented letter (k4), whose high bytes sort
  // last. Equal members fall back to key order, which puts k0 before k1 although it was stored
  // last.
  EXPECT_THAT(keysByIndex("Mac"), ElementsAre("k2", "k3", "k0", "k1", "k4"));
  EXPECT_THAT(keysByIndex("Auth"), ElementsAre("k0", "k2", "k4", "k1", "k3"));
  EXPECT_THAT(keysByIndex("Online"), ElementsAre("k1", "k4", "k0", "k2", "k3"));
  EXPECT_THAT(keysByIndex("Name"), ElementsAre("k2", "k3", "k4", "k0", "k1"));
  table_.update([](DeviceTable::Transaction& tx) {
    EXPECT_FALSE(tx.visitIndex("IP", [](std::string_view, const DeviceView&) {}));
    return true;
  });
}

// Random stores, removes, delete-alls and rollbacks, checked against a plain
// map after every transaction: order of the visits, lookups, the Name index
// and the purge all have to agree with it.
TEST_F(DeviceTableTest, AgreesWithAPlainMapUnderRandomTransactions) {
  struct Expected {
    Device device;
    // -1 stands for a record stored with no time left. It is needed because an instant equal to
    // nowSecond counts as live here, as in the table.
    std::int64_t expiresAtSecond;  // steady seconds
  };
  std::map<std::string, Expected> model;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 random(99);
  std::int64_t nowSecond = 0;
  const char* const names[] = {"alice", "Alice", "bob", "BOB", "carol"};
  for (int round = 0; round < 400; ++round) {
    // The steps change this copy, which becomes the model only when the transaction commits. About
    // one transaction in four is rolled back, and the model then simply stays as it was.
    std::map<std::string, Expected> next = model;
    const bool commit = random() % 4 != 0;
    table_.update([&](DeviceTable::Transaction& tx) {
      const int steps = 1 + static_cast<int>(random() % 12);
      for (int step = 0; step < steps; ++step) {
        const std::string key = "k" + std::to_string(random() % 300);
        const unsigned op = random() % 100;
        if (op < 60) {
          // From -5 to 34 seconds, so some records are expired as soon as they are stored and
          // others run out in later rounds.
          const std::int64_t ttl = static_cast<std::int64_t>(random() % 40) - 5;
          Device d = device(key, names[random() % 5], ttl);
          d.Auth = random() % 2;
          EXPECT_EQ(tx.storeDevice(key, d), StoreResult::kStored);
          next[key] = {d, ttl > 0 ? nowSecond + ttl : -1};
        } else if (op < 75) {
          const char* const ips[] = {"", "1.2.3.4", "10.100.200.250",
                                     "fd00:aaaa:bbbb:cccc:dddd:eeee:ffff:1234"};
          DeviceTable::Transaction::Change change;
          if (random() % 2) change.online = random() % 2;
          if (random() % 2) change.auth = random() % 2;
          if (random() % 2) change.ip = ips[random() % 4];
          auto found = next.find(key);
          // An expired record may still be in the model, as it may be in the table until a purge,
          // so finding the key is not enough.
          const bool live = found != next.end() && found->second.expiresAtSecond >= nowSecond;
          const auto stored = tx.storeAgain(key, change);
          EXPECT_EQ(stored.has_value(), live) << key;
          if (live) {
            EXPECT_EQ(*stored, StoreResult::kStored);
            Device& d = found->second.device;
            d.Online = change.online.value_or(d.Online);
            d.Auth = change.auth.value_or(d.Auth);
            if (change.ip) d.IP = std::string(*change.ip);
            // stored again with no time left: expired at once
            if (found->second.expiresAtSecond <= nowSecond) found->second.expiresAtSecond = -1;
            EXPECT_EQ(tx.get(key), d) << key;
          }
        } else if (op < 97) {
          // The model's erase also counts expired records, matching remove(), which reports them
          // as found.
          EXPECT_EQ(tx.remove(key), next.erase(key) == 1) << key;
        } else {
          tx.removeAll();
          next.clear();
        }
      }
      return commit;
    });
    if (commit) model = std::move(next);
    if (round % 7 == 0) {
      // Whole seconds keep the two clocks and nowSecond in step; the model knows no finer time.
      advance(seconds(3));
      nowSecond += 3;
    }
    // Expired records pile up for up to 11 rounds before a purge, so the transactions in between
    // also meet keys that are held but no longer live.
    if (round % 11 == 0) {
      std::size_t expired = 0;
      for (auto it = model.begin(); it != model.end();)
        if (it->second.expiresAtSecond < nowSecond) {
          it = model.erase(it);
          ++expired;
        } else {
          ++it;
        }
      ASSERT_EQ(table_.purgeExpired(), expired) << round;
    }
    std::vector<std::string> live;
    std::map<std::string, std::vector<std::string>> liveByName;
    for (const auto& [key, e] : model)
      if (e.expiresAtSecond >= nowSecond) {
        live.push_back(key);
        std::string folded = e.device.Name;
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        liveByName[folded].push_back(key);
      }
    ASSERT_EQ(keysInOrder(), live) << round;
    ASSERT_EQ(keysNamed("ALICE"), liveByName["alice"]) << round;
    ASSERT_EQ(keysNamed("bob"), liveByName["bob"]) << round;
    const std::string probe = "k" + std::to_string(random() % 300);
    auto found = model.find(probe);
    const bool alive = found != model.end() && found->second.expiresAtSecond >= nowSecond;
    ASSERT_EQ(get(probe), alive ? std::optional<Device>(found->second.device) : std::nullopt);
  }
}

TEST(DeviceTableIndexes, NameIndexCreatedLaterCoversEarlierRecordsAndScanMatchesIt) {
  DeviceTable table;
  auto store = [&](const std::string& key, const std::string& name) {
    table.update([&](DeviceTable::Transaction& tx) {
      // Commits only if the record was stored, so a refused store would show as a missing key
      // below.
      return tx.storeDevice(key,
                            Device{.Name = name, .Mac = key, .ExpiredAt = "9999-01-01 00:00:00"}) ==
             StoreResult::kStored;
    });
  };
  auto named = [&](const std::string& name) {
    std::vector<std::string> keys;
    table.update([&](DeviceTable::Transaction& tx) {
      tx.visitByName(name,
                     [&](std::string_view key, const DeviceView&) { keys.emplace_back(key); });
      return true;
    });
    return keys;
  };
  store("c", "Alice");
  store("a", "alice");
  store("b", "bob");
  EXPECT_THAT(named("ALICE"), ElementsAre("a", "c"));  // without the index: a scan
  // Created over three records already held: the index has to take them in, or the lookup that now
  // relies on it would miss them.
  table.createIndex("Name");
  EXPECT_THAT(named("ALICE"), ElementsAre("a", "c"));
  store("0", "ALICE");
  EXPECT_THAT(named("ALICE"), ElementsAre("0", "a", "c"));
}

TEST(DeviceTableScale, StaysCompactAtOneHundredThousandRecords) {
  DeviceTable table;
  for (const char* index : {"Mac", "Auth", "Online", "Name"}) table.createIndex(index);
  table.update([](DeviceTable::Transaction& tx) {
    char mac[18];
    for (int i = 0; i < 100000; ++i) {
      // The last three bytes encode i, which makes each key unique, while i % 7 in the third byte
      // spreads the insertions over seven ranges instead of adding keys in ascending order. The
      // buffer fits 17 characters and the closing zero.
      std::snprintf(mac, sizeof mac, "A4:5E:%02X:%02X:%02X:%02X", i % 7, (i >> 16) & 0xff,
                    (i >> 8) & 0xff, i & 0xff);
      // Three records in a row share a Name but each has a Password of its own, so their client
      // texts are not identical throughout.
      Device d{.Name = "user" + std::to_string(i / 3),
               .IP = "192.168." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff),
               .Mac = mac,
               .Password = "pw" + std::to_string(i),
               .ExpiredAt = "2099-01-01 00:00:00"};
      // A single refused store rolls the whole load back, which the count below then reports.
      if (tx.storeDevice(mac, d) != StoreResult::kStored) return false;
    }
    return true;
  });
  ASSERT_EQ(table.sizeForTesting(), 100000u);
  const double perRecord = static_cast<double>(table.bytesForTesting()) / 100000;
  RecordProperty("bytes_per_record", std::to_string(perRecord));
  // Packed texts are some 70 bytes of these; anything near 190 would mean
  // the layout had regressed towards one node per index entry.
  EXPECT_LT(perRecord, 160);
}

// Several threads at once, each on keys of its own, some transactions
// failing, the purge running: every committed write and no failed one is
// seen at the end. Run under -fsanitize=thread to check the locking.
TEST(DeviceTableConcurrency, TransactionsFromManyThreadsStayIsolated) {
  DeviceTable table;
  for (const char* index : {"Mac", "Auth", "Online", "Name"}) table.createIndex(index);
  table.startPurge();
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> isolationBroken{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value, since the loop goes on changing t while the thread
    // runs.
    threads.emplace_back([&, t] {
      const std::string name = "user" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = name + "-" + std::to_string(round % 20);
        // Each key is stored in 15 rounds, 20 apart, and since 20 is not a multiple of 3, 10 of
        // them commit and 5 roll back. So each key ends up held: 20 per thread, 80 in all.
        const bool commit = round % 3 != 0;
        table.update([&](DeviceTable::Transaction& tx) {
          tx.storeDevice(
              key,
              Device{.Auth = commit, .Name = name, .Mac = key, .ExpiredAt = "2099-01-01 00:00:00"});
          int seen = 0;
          tx.visitByName(name, [&](std::string_view, const DeviceView& d) {
            if (d.Name != name) ++isolationBroken;
            ++seen;
          });
          // The transaction must see its own store at once, by key and by Name, even in the rounds
          // that are about to be rolled back.
          if (!tx.get(key) || seen == 0) ++isolationBroken;
          return commit;
        });
      }
    });
  }
  // All threads are joined before the checks, so the counts below are final; only the purge thread
  // is still running, and the expiry dates give it nothing to remove.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(isolationBroken.load(), 0);
  EXPECT_EQ(table.sizeForTesting(), kThreads * 20u);
  table.update([&](DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view key, const DeviceView& d) {
      EXPECT_TRUE(d.Auth) << key << ": a rolled-back store is visible";
    });
    return true;
  });
}

}  // namespace
}  // namespace nas
