// What holds the table, as the operator's views and the watchdog read it,
// and a transaction that gives up on a table held too long.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_table.h"

namespace nas {
namespace {

using namespace std::chrono_literals;

// Holds the table on a thread of its own until released.
class HeldTable {
 public:
  explicit HeldTable(DeviceTable& table) {
    holder_ = std::thread([&] {
      table.update("test: holding", [&](DeviceTable::Transaction&) {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return true;
      });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  ~HeldTable() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    holder_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::thread holder_;
};

TEST(TableHolderTest, NamesTheRunningTransactionAndNothingAfterIt) {
  DeviceTable table;
  EXPECT_FALSE(table.holder());
  const auto before = DeviceTable::Clock::now();
  table.update("test: looking", [&](DeviceTable::Transaction&) {
    const std::optional<DeviceTable::Holder> holder = table.holder();
    EXPECT_TRUE(holder);
    if (holder) {
      EXPECT_EQ(std::string(holder->name), "test: looking");
      EXPECT_GE(holder->since, before);
      EXPECT_LE(holder->since, DeviceTable::Clock::now());
    }
    return true;
  });
  EXPECT_FALSE(table.holder());
  // A body that fails leaves no holder behind either.
  table.update("test: failing", [](DeviceTable::Transaction&) { return false; });
  EXPECT_FALSE(table.holder());
}

TEST(TableHolderTest, TryUpdateGivesUpOnAHeldTableAndRunsOnAFreeOne) {
  DeviceTable table;
  {
    HeldTable held(table);
    EXPECT_EQ(std::string(table.holder()->name), "test: holding");
    bool ran = false;
    const std::optional<bool> result =
        table.tryUpdate("test: trying", 50ms, [&](DeviceTable::Transaction&) {
          ran = true;
          return true;
        });
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
  }
  const std::optional<bool> result =
      table.tryUpdate("test: trying", 50ms, [](DeviceTable::Transaction&) { return false; });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);  // what the body returned
}

TEST(TableHolderTest, LongestHoldsAreKeptByHolderAndResetWhenTaken) {
  DeviceTable table;
  table.update("test: slow", [](DeviceTable::Transaction&) {
    std::this_thread::sleep_for(100ms);
    return true;
  });
  table.update("test: quick", [](DeviceTable::Transaction&) { return true; });
  table.update("test: slow", [](DeviceTable::Transaction&) { return false; });
  std::vector<DeviceTable::Hold> holds = table.takeLongestHolds();
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(std::string(holds[0].name), "test: slow");
  EXPECT_GE(holds[0].longest, 100ms);
  EXPECT_EQ(std::string(holds[1].name), "test: quick");
  EXPECT_LT(holds[1].longest, 100ms);  // an empty body, even on an emulated machine
  EXPECT_TRUE(table.takeLongestHolds().empty());
}

}  // namespace
}  // namespace nas
