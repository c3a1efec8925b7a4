// The unit's bounds on memory and tasks: set, within what a board beside a
// router can give, and with room for a table of 1,000,000 devices and the
// largest inputs the agent takes, by the figures the benchmarks measured.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace {

const std::string kUnitFile = std::string(NAS_SOURCE_DIR) + "/packaging/nas-agent.service";

// The value of `Key=` in the [Service] section, the last one set.
std::optional<std::string> serviceSetting(const std::string& key) {
  std::ifstream unit(kUnitFile);
  std::optional<std::string> value;
  bool service = false;
  for (std::string line; std::getline(unit, line);) {
    if (!line.empty() && line.front() == '[') service = line == "[Service]";
    if (service && line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
  }
  return value;
}

// "768M" and the like in bytes (systemd's base-1024 suffixes).
std::optional<std::uint64_t> bytesOf(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = std::stoull(text.substr(0, digits));
  const std::string suffix = text.substr(digits);
  if (suffix == "K") return value << 10;
  if (suffix == "M") return value << 20;
  if (suffix == "G") return value << 30;
  if (suffix.empty()) return value;
  return std::nullopt;
}

TEST(ServiceLimitsTest, MemoryAndTasksAreBoundedWithRoomForAMillionDevices) {
  // Resident bytes per device of a table of 1,000,000 (the table benchmark's
  // resident child at --records=1000000), twice over while a sync replaces
  // the table; a cloud answer, a router list and an event (held three times:
  // read, masked, logged) at the 64 MiB cap; the agent's own.
  constexpr std::uint64_t kBytesPerDevice = 153;
  constexpr std::uint64_t kCap = std::uint64_t{64} << 20;
  constexpr std::uint64_t kNeeded =
      2 * 1'000'000 * kBytesPerDevice + 2 * kCap + 3 * kCap + (std::uint64_t{20} << 20);
  const auto memory = serviceSetting("MemoryMax");
  ASSERT_TRUE(memory) << "no MemoryMax= in " << kUnitFile;
  const auto bytes = bytesOf(*memory);
  ASSERT_TRUE(bytes) << *memory;
  EXPECT_GE(*bytes, kNeeded);
  // A board beside a router has a GiB or two; the rest is the router's.
  EXPECT_LE(*bytes, std::uint64_t{1} << 30);

  // Threads at the busiest: some 30 (two checks' portal requests with their
  // name lookups, the broker's, four control clients, eight metrics clients).
  const auto tasks = serviceSetting("TasksMax");
  ASSERT_TRUE(tasks) << "no TasksMax= in " << kUnitFile;
  const auto count = bytesOf(*tasks);
  ASSERT_TRUE(count) << *tasks;
  EXPECT_GE(*count, 64u);
  EXPECT_LE(*count, 512u);
}

}  // namespace
