/*
 * Checks the expiry parser from both sides: texts it must read, with the exact Unix second each
 * gives, and texts it must refuse. The two table-driven tests put each text through the civil
 * parse and the Unix conversion, so a format error can be told from a zone that did not load. The
 * last test takes the zone database away in a child process and checks that neither the parser nor
 * the device table then accepts a well-formed expiry.
 */
#include "devices/expiry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "devices/device_table.h"

namespace nas {
namespace {

// 2024-01-01 00:00:00 UTC, which is 08:00 in Asia/Shanghai.
constexpr std::int64_t kNewYear2024Utc = 1704067200;

struct Accepted {
  const char* text;
  std::int64_t unix;
};

TEST(ExpiryFormat, AcceptsTheFormatAndItsVariants) {
  // Expected values count from 08:00 Shanghai time, which is midnight UTC. Midnight in Shanghai is
  // therefore 8 * 3600 seconds earlier, and 29 February is 31 + 28 = 59 days later.
  const Accepted cases[] = {
      {"2024-01-01 08:00:00", kNewYear2024Utc},
      {"2024-01-01    08:00:00", kNewYear2024Utc},  // several spaces
      {"2024-01-01 8:00:00", kNewYear2024Utc},      // one-digit hour
      {"2024-01-01 08:00:00.5", kNewYear2024Utc},   // fraction ignored, not rounded
      {"2024-01-01 08:00:00,999999999999", kNewYear2024Utc},
      {"2024-01-01 08:00:00.0", kNewYear2024Utc},
      {"2024-01-01 07:59:59", kNewYear2024Utc - 1},
      {"2024-01-01 0:00:00", kNewYear2024Utc - 8 * 3600},
      {"2024-02-29 08:00:00", kNewYear2024Utc + 59 * 86400},  // leap year
      {"2000-02-29 08:00:00", 951782400},                     // divisible by 400
      {"2024-12-31 23:59:59", 1735660799},
      {"1970-01-01 08:00:00", 0},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    // Needs no zone, so a failure here means the format was refused; if only the next assertion
    // fails, look at the zone lookup.
    ASSERT_TRUE(parseExpiryCivil(c.text).has_value());
    std::optional<std::int64_t> unix = parseExpiryUnix(c.text);
    ASSERT_TRUE(unix.has_value());
    EXPECT_EQ(*unix, c.unix);
  }
  // Month, day, hour, minute and second all differ, so swapped fields would show.
  EXPECT_EQ(parseExpiryCivil("2024-02-29  7:05:09,25"), cctz::civil_second(2024, 2, 29, 7, 5, 9));
}

TEST(ExpiryFormat, RejectsEverythingElse) {
  const char* const cases[] = {
      "",
      " 2024-01-01 08:00:00",  // leading space
      "2024-01-01 08:00:00 ",  // trailing space
      "2024-01-01 08:00:00Z",  // a zone
      "2024-01-01 08:00:00+08:00",
      "2024-01-01 08:00:00.",  // fraction without digits
      "2024-01-01 08:00:00.5x",
      "2024-01-01 08:00:00:00",
      "2024-01-01T08:00:00",
      "2024-01-01\t08:00:00",
      "2024-01-0108:00:00",
      "2024-01-01",
      "2024-01-01 08:00",
      "24-01-01 08:00:00",
      "20240-01-01 08:00:00",
      "2024-1-01 08:00:00",
      "2024-01-1 08:00:00",
      "2024-01-01 008:00:00",
      "2024-01-01 08:0:00",
      "2024-01-01 08:00:0",
      "2024/01/01 08:00:00",
      "2024-00-01 08:00:00",  // month out of range
      "2024-13-01 08:00:00",
      "2024-01-00 08:00:00",  // day out of range
      "2024-01-32 08:00:00",
      "2024-04-31 08:00:00",
      "2023-02-29 08:00:00",  // not a leap year
      "1900-02-29 08:00:00",  // century, not a leap year
      "2024-01-01 24:00:00",  // hour out of range
      "2024-01-01 08:60:00",
      "2024-01-01 08:00:60",
      "2024-01-01 -8:00:00",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The Unix check alone would also pass on a host without the zone, so this one proves the
    // refusal.
    EXPECT_FALSE(parseExpiryCivil(text).has_value());
    EXPECT_FALSE(parseExpiryUnix(text).has_value());
  }
}

// The zone library keeps what it has loaded, so the missing database is
// tried in a fresh process of its own.
TEST(ExpiryFormatDeathTest, NoZoneDatabaseMeansNoExpiry) {
  // This style runs the test binary afresh for the child. A plain fork would inherit a zone that
  // earlier tests had already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / ("no-zones-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  EXPECT_EXIT(
      {
        ::setenv("TZDIR", empty.c_str(), 1);
        bool unreadable = !parseExpiryUnix("2024-01-01 08:00:00").has_value();
        DeviceTable table([] { return std::int64_t{0}; },
                          [] { return DeviceTable::Clock::time_point(); });
        bool refused = false;
        table.update([&](DeviceTable::Transaction& tx) {
          // The text is well formed, so kBadExpiry can only come from the zone.
          Device device{.Mac = "m", .ExpiredAt = "2030-01-01 00:00:00"};
          refused =
              tx.storeDevice("m", device) == DeviceTable::Transaction::StoreResult::kBadExpiry;
          return true;
        });
        std::exit(unreadable && refused && table.sizeForTesting() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace nas
