#include "platform/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace nas {
namespace {

TEST(LogTest, EntryHasDatePrefixAndExactlyOneLineBreak) {
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  struct Case {
    std::string message, expectedTail;
  } cases[] = {
      {"[local][200]Sync Mac To DB", "[local][200]Sync Mac To DB\n"},
      {"[ostrevan][200]Fetch Users\n", "[ostrevan][200]Fetch Users\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    std::string entry = formatLogEntry(c.message);
    EXPECT_TRUE(std::regex_search(entry, prefix)) << entry;
    ASSERT_GE(entry.size(), 20u);
    EXPECT_EQ(entry.substr(20), c.expectedTail);
  }
}

TEST(LogTest, PartsJoinedBySingleSpaces) {
  testing::internal::CaptureStderr();
  logEntry({"[mqtt][500]Connect lost: ", "EOF"});
  logEntry({"a", "b", "c"});
  plainErrorLine("plain");
  std::string written = testing::internal::GetCapturedStderr();
  std::regex expected(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[mqtt\]\[500\]Connect lost:  EOF\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a b c\nplain\n$)");
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

}  // namespace
}  // namespace nas
