// The device table's whole-content replacement (built apart, swapped in by
// one transaction), the newer word that outranks it, the bound on the
// records, and a client's texts held once for its records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_table.h"

namespace nas {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using StoreResult = DeviceTable::Transaction::StoreResult;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#else
constexpr bool kGlibcMalloc = true;
#endif

constexpr const char* kFar = "2099-01-01 00:00:00";

// 2024-01-01 08:00:00 in Asia/Shanghai, on clocks the test moves.
constexpr std::int64_t kStartUnix = 1704067200;

class TableReplacementTest : public ::testing::Test {
 protected:
  TableReplacementTest() {
    for (const char* index : {"Mac", "Auth", "Online", "Name"}) table_.createIndex(index);
  }

  static Device device(const std::string& mac, const std::string& name,
                       const std::string& expiredAt = kFar) {
    return Device{.Name = name, .Mac = mac, .Password = "pw-" + name, .ExpiredAt = expiredAt};
  }

  void store(const Device& device) {
    table_.update([&](DeviceTable::Transaction& tx) {
      EXPECT_EQ(tx.storeDevice(device.Mac, device), StoreResult::kStored);
      return true;
    });
  }

  std::optional<Device> get(std::string_view key) {
    std::optional<Device> found;
    table_.update([&](DeviceTable::Transaction& tx) {
      found = tx.get(key);
      return true;
    });
    return found;
  }

  std::vector<std::string> keys() {
    std::vector<std::string> all;
    table_.update([&](DeviceTable::Transaction& tx) {
      tx.visitAll([&](std::string_view key, const DeviceView&) { all.emplace_back(key); });
      return true;
    });
    return all;
  }

  std::vector<std::string> keysNamed(std::string_view name) {
    std::vector<std::string> all;
    table_.update([&](DeviceTable::Transaction& tx) {
      tx.visitByName(name, [&](std::string_view key, const DeviceView&) { all.emplace_back(key); });
      return true;
    });
    return all;
  }

  std::vector<std::string> keysByIndex(std::string_view index) {
    std::vector<std::string> all;
    table_.update([&](DeviceTable::Transaction& tx) {
      tx.visitIndex(index, [&](std::string_view key, const DeviceView&) { all.emplace_back(key); });
      return true;
    });
    return all;
  }

  std::unique_ptr<DeviceTable::Replacement> replacementOf(const std::vector<Device>& devices) {
    auto replacement = table_.beginReplacement();
    for (const Device& d : devices)
      EXPECT_EQ(replacement->storeDevice(d.Mac, d), StoreResult::kStored);
    return replacement;
  }

  DeviceTable::Transaction::Replaced swapIn(DeviceTable::Replacement& replacement) {
    DeviceTable::Transaction::Replaced replaced;
    table_.update([&](DeviceTable::Transaction& tx) {
      replaced = tx.replaceAll(replacement);
      return true;
    });
    return replaced;
  }

  // An event's word on `name`, as the event handler says it.
  void noteEvent(const std::string& name) {
    table_.update([&](DeviceTable::Transaction& tx) {
      tx.noteNewerWord(name);
      return true;
    });
  }

  void advance(std::chrono::seconds by) {
    steadyTicks_ += std::chrono::duration_cast<DeviceTable::Clock::duration>(by).count();
    unixNow_ += by.count();
  }

  std::atomic<std::int64_t> unixNow_{kStartUnix};
  std::atomic<DeviceTable::Clock::rep> steadyTicks_{
      std::chrono::duration_cast<DeviceTable::Clock::duration>(std::chrono::hours(5)).count()};
  DeviceTable table_{
      [this] { return unixNow_.load(); },
      [this] {
        return DeviceTable::Clock::time_point(DeviceTable::Clock::duration(steadyTicks_.load()));
      }};
};

TEST_F(TableReplacementTest, SwapReplacesTheWholeContentAndIndexesFollowIt) {
  store(device("old-1", "alice"));
  store(device("old-2", "bob"));
  auto replacement =
      replacementOf({device("b", "Carol"), device("a", "carol"), device("c", "dave")});
  EXPECT_EQ(replacement->size(), 3u);
  EXPECT_THAT(keys(), ElementsAre("old-1", "old-2")) << "nothing shows before the swap";

  const auto replaced = swapIn(*replacement);
  EXPECT_EQ(replaced.stored, 3u);
  EXPECT_EQ(replaced.kept, 0u);
  EXPECT_THAT(keys(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(keysNamed("CAROL"), ElementsAre("a", "b"));
  EXPECT_THAT(keysNamed("alice"), IsEmpty());
  EXPECT_THAT(keysByIndex("Name"), ElementsAre("a", "b", "c"));
  EXPECT_EQ(get("b"), device("b", "Carol"));
  EXPECT_FALSE(get("old-1"));
  EXPECT_EQ(replacement->size(), 2u) << "the replacement now holds the old content";

  // The table goes on as usual after the swap.
  store(device("d", "carol"));
  EXPECT_THAT(keysNamed("carol"), ElementsAre("a", "b", "d"));
  table_.update([&](DeviceTable::Transaction& tx) { return tx.remove("a"); });
  EXPECT_THAT(keysNamed("carol"), ElementsAre("b", "d"));
  replacement.reset();  // the old content freed
  EXPECT_EQ(table_.sizeForTesting(), 3u);
}

TEST_F(TableReplacementTest, ExpiryWorksAfterASwap) {
  store(device("old", "alice"));
  auto replacement = table_.beginReplacement();
  Device soon = device("soon", "bob");
  soon.ExpiredAt = "2024-01-01 08:01:30";  // 90 s ahead
  ASSERT_EQ(replacement->storeDevice(soon.Mac, soon), StoreResult::kStored);
  ASSERT_EQ(replacement->storeDevice("late", device("late", "bob")), StoreResult::kStored);
  advance(std::chrono::seconds(60));  // prepared earlier: the instants were measured then
  swapIn(*replacement);
  EXPECT_TRUE(get("soon"));
  advance(std::chrono::seconds(31));
  EXPECT_FALSE(get("soon"));
  EXPECT_THAT(keysNamed("bob"), ElementsAre("late"));
  EXPECT_EQ(table_.purgeExpired(), 1u);
  EXPECT_THAT(keys(), ElementsAre("late"));
}

TEST_F(TableReplacementTest, ALaterStoreUnderAKeyReplacesTheEarlierInTheReplacement) {
  auto replacement =
      replacementOf({device("m", "alice"), device("n", "alice"), device("m", "bob")});
  EXPECT_EQ(replacement->size(), 2u);
  swapIn(*replacement);
  EXPECT_EQ(get("m")->Name, "bob");
  EXPECT_THAT(keysNamed("alice"), ElementsAre("n"));
}

TEST_F(TableReplacementTest, AnAbandonedReplacementLeavesTheTableAsItWas) {
  store(device("keep", "alice"));
  {
    auto replacement = replacementOf({device("x", "bob")});
    // A failure while preparing: the replacement is dropped, never swapped.
    try {
      throw std::runtime_error("preparing failed");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_THAT(keys(), ElementsAre("keep"));
  EXPECT_EQ(get("keep"), device("keep", "alice"));
}

TEST_F(TableReplacementTest, ARolledBackSwapLeavesTheTableAsItWas) {
  store(device("keep", "alice"));
  auto replacement = replacementOf({device("x", "bob"), device("y", "bob")});
  table_.update([&](DeviceTable::Transaction& tx) {
    tx.storeDevice("before", device("before", "carol"));
    tx.replaceAll(*replacement);
    tx.storeDevice("after", device("after", "carol"));
    EXPECT_TRUE(tx.get("x"));
    return false;
  });
  EXPECT_THAT(keys(), ElementsAre("keep"));
  EXPECT_THAT(keysNamed("bob"), IsEmpty());
  EXPECT_THAT(keysNamed("carol"), IsEmpty());
  EXPECT_EQ(replacement->size(), 2u) << "the replacement holds its own content again";
  // And may still be swapped in.
  swapIn(*replacement);
  EXPECT_THAT(keys(), ElementsAre("x", "y"));
}

TEST_F(TableReplacementTest, AThrowingBodyRollsTheSwapBack) {
  store(device("keep", "alice"));
  auto replacement = replacementOf({device("x", "bob")});
  EXPECT_THROW(table_.update([&](DeviceTable::Transaction& tx) -> bool {
    tx.replaceAll(*replacement);
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_THAT(keys(), ElementsAre("keep"));
}

// A client whose event was noted after the replacement was begun keeps the
// records the event left, flags and all; the list's entries for it (Name
// A-Z folded) are left out. Other clients come from the list.
TEST_F(TableReplacementTest, AClientWithANewerWordKeepsWhatItsEventLeft) {
  store(device("a1", "alice"));
  store(device("a2", "alice"));
  store(device("b1", "bob"));
  auto replacement = table_.beginReplacement();
  // Meanwhile an event drops a2 and adds a3, online and authenticated.
  table_.update([&](DeviceTable::Transaction& tx) {
    tx.noteNewerWord("ALICE");
    return tx.remove("a2");
  });
  Device a3 = device("a3", "Alice");
  a3.Online = a3.Auth = true;
  a3.IP = "10.0.0.3";
  store(a3);
  // The list was made before the event: alice with a1 and a2.
  for (const Device& d :
       {device("a1", "alice"), device("a2", "alice"), device("b1", "bob"), device("c1", "carol")})
    ASSERT_EQ(replacement->storeDevice(d.Mac, d), StoreResult::kStored);

  const auto replaced = swapIn(*replacement);
  EXPECT_EQ(replaced.kept, 2u);
  EXPECT_EQ(replaced.stored, 2u);
  EXPECT_EQ(replaced.keptClients, std::vector<std::string>{"alice"});
  EXPECT_THAT(keys(), ElementsAre("a1", "a3", "b1", "c1"));
  EXPECT_FALSE(get("a2")) << "the device the event dropped stays dropped";
  EXPECT_EQ(get("a3"), a3) << "the device the event added keeps its record";
  EXPECT_THAT(keysNamed("alice"), ElementsAre("a1", "a3"));
}

TEST_F(TableReplacementTest, AWordNotedBeforeTheReplacementBeganIsOlderThanItsList) {
  store(device("a1", "alice"));
  noteEvent("alice");  // no list asked for yet
  auto replacement = table_.beginReplacement();
  noteEvent("bob");  // newer, but bob has no records: the list's are left out
  for (const Device& d : {device("a2", "alice"), device("b1", "bob")})
    ASSERT_EQ(replacement->storeDevice(d.Mac, d), StoreResult::kStored);
  swapIn(*replacement);
  EXPECT_THAT(keys(), ElementsAre("a2"));
}

TEST_F(TableReplacementTest, AKeptRecordWinsItsKeyOverTheListsOtherClient) {
  store(device("m", "alice"));
  auto replacement = table_.beginReplacement();
  noteEvent("alice");
  ASSERT_EQ(replacement->storeDevice("m", device("m", "bob")), StoreResult::kStored);
  swapIn(*replacement);
  EXPECT_EQ(get("m")->Name, "alice");
  EXPECT_THAT(keysNamed("bob"), IsEmpty());
}

TEST_F(TableReplacementTest, OverlappingReplacementsEachHeedTheWordsNewerThanThemselves) {
  store(device("a1", "alice"));
  auto first = table_.beginReplacement();
  noteEvent("alice");  // newer than the first
  auto second = table_.beginReplacement();
  noteEvent("bob");  // newer than both
  for (auto* replacement : {first.get(), second.get()}) {
    for (const Device& d : {device("a9", "alice"), device("b9", "bob"), device("c9", "carol")})
      ASSERT_EQ(replacement->storeDevice(d.Mac, d), StoreResult::kStored);
  }
  swapIn(*first);
  EXPECT_THAT(keys(), ElementsAre("a1", "c9"));
  first.reset();  // ends the first: the second still knows of bob
  swapIn(*second);
  EXPECT_THAT(keys(), ElementsAre("a9", "c9"));
}

TEST_F(TableReplacementTest, TheBoundRefusesNewKeysInTheTableAndInAReplacement) {
  table_.limitRecords(2);
  store(device("a", "alice"));
  store(device("b", "alice"));
  table_.update([&](DeviceTable::Transaction& tx) {
    EXPECT_EQ(tx.storeDevice("c", device("c", "alice")), StoreResult::kTableFull);
    EXPECT_EQ(tx.storeDevice("a", device("a", "bob")), StoreResult::kStored) << "a key held";
    return true;
  });
  EXPECT_THAT(keys(), ElementsAre("a", "b"));

  auto replacement = table_.beginReplacement();
  EXPECT_EQ(replacement->storeDevice("x", device("x", "carol")), StoreResult::kStored);
  EXPECT_EQ(replacement->storeDevice("y", device("y", "carol")), StoreResult::kStored);
  EXPECT_EQ(replacement->storeDevice("z", device("z", "carol")), StoreResult::kTableFull);
  EXPECT_EQ(replacement->storeDevice("x", device("x", "dave")), StoreResult::kStored);
  swapIn(*replacement);
  EXPECT_THAT(keys(), ElementsAre("x", "y"));
}

// Records of one client stored in a row share its texts; every record still
// reads back whole, through stores in place, moves and rollbacks.
TEST_F(TableReplacementTest, RecordsOfOneClientShareItsTextsAndReadBackWhole) {
  const std::string name(1000, 'n'), password(1000, 'p');
  auto client = [&](const std::string& mac) {
    return Device{.Name = name, .Mac = mac, .Password = password, .ExpiredAt = kFar};
  };
  table_.update([&](DeviceTable::Transaction& tx) {
    for (int i = 0; i < 1000; ++i)
      tx.storeDevice("m" + std::to_string(i), client("m" + std::to_string(i)));
    return true;
  });
  EXPECT_LT(table_.bytesForTesting(), 300000u) << "1000 records with 2 KB of texts each";
  // The check's kind of stores, and one that is rolled back.
  table_.update([&](DeviceTable::Transaction& tx) {
    EXPECT_TRUE(tx.storeAgain("m5", {.online = true, .ip = "10.0.0.5"}));
    return true;
  });
  table_.update([&](DeviceTable::Transaction& tx) {
    tx.storeAgain("m6", {.ip = "fd00:aaaa:bbbb:cccc:dddd:eeee:ffff:1234"});
    tx.storeDevice("m7", device("m7", "other"));
    tx.remove("m8");
    return false;
  });
  Device five = client("m5");
  five.Online = true;
  five.IP = "10.0.0.5";
  EXPECT_EQ(get("m5"), five);
  EXPECT_EQ(get("m6"), client("m6"));
  EXPECT_EQ(get("m7"), client("m7"));
  EXPECT_EQ(get("m8"), client("m8"));
  EXPECT_EQ(keysNamed(name).size(), 1000u);
  // Another client takes one key over.
  store(device("m9", "other"));
  EXPECT_EQ(get("m9"), device("m9", "other"));
  EXPECT_EQ(keysNamed(name).size(), 999u);
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld", &kib) == 1) return kib;
  }
  return -1;
}

// The memory a client's devices take follows their count, not their count
// times the size of the client's name and password; and what a swap
// releases goes back to the system. Read from /proc, as the operator sees
// it (not under sanitizers, whose allocators keep freed memory).
TEST_F(TableReplacementTest, ResidentMemoryFollowsTheDataAndFallsBackAfterASwap) {
  if (!kGlibcMalloc) GTEST_SKIP() << "resident memory means nothing under a sanitizer's allocator";
  const std::string password(1024, 'p');
  std::vector<std::string> macs;
  for (int i = 0; i < 100000; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                  i & 0xff);
    macs.emplace_back(mac);
  }
  const long before = residentKiB();
  {
    auto replacement = table_.beginReplacement();
    for (int client = 0; client < 5; ++client) {
      const std::string name = std::string(1020, 'n') + std::to_string(client);
      for (int i = client * 20000; i < (client + 1) * 20000; ++i)
        ASSERT_EQ(
            replacement->storeDevice(
                macs[i],
                Device{.Name = name, .Mac = macs[i], .Password = password, .ExpiredAt = kFar}),
            StoreResult::kStored);
    }
    swapIn(*replacement);
  }
  const long filled = residentKiB();
  // Inline, 100,000 records of 2 KiB of texts each would be some 200 MiB.
  EXPECT_LT(filled - before, 40 * 1024) << "before " << before << " KiB, filled " << filled;

  auto empty = table_.beginReplacement();
  swapIn(*empty);
  empty.reset();  // the old content freed, outside the lock, and handed back
  const long after = residentKiB();
  EXPECT_LT(after - before, 8 * 1024) << "before " << before << " KiB, after " << after;
}

// Other tasks see the table before or after a swap, never between: a
// reader counting the records under the lock sees the old count or the new.
TEST_F(TableReplacementTest, ReadersSeeTheOldOrTheNewContentNeverPartOfIt) {
  std::vector<Device> oldDevices, newDevices;
  for (int i = 0; i < 3000; ++i) oldDevices.push_back(device("o" + std::to_string(i), "old"));
  for (int i = 0; i < 5000; ++i) newDevices.push_back(device("n" + std::to_string(i), "new"));
  swapIn(*replacementOf(oldDevices));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      table_.update([&](DeviceTable::Transaction& tx) {
        std::size_t count = 0;
        tx.visitAll([&](std::string_view, const DeviceView&) { ++count; });
        if (count != 3000 && count != 5000) ++torn;
        return true;
      });
    }
  });
  for (int round = 0; round < 10; ++round)
    swapIn(*replacementOf(round % 2 == 0 ? newDevices : oldDevices));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nas
