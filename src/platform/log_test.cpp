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
      {"two\nlines", "two\\nlines\n"},
      {"ends in two\n\n", "ends in two\\n\n"},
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
  std::regex expected(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[mqtt\]\[500\]Connect lost:  EOF\n)"
                      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a b c\nplain\n$)");
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

// Outside text cannot split or forge an entry: every control character is
// escaped, everything else (non-ASCII, backslashes) is written as it is.
TEST(LogTest, ControlCharactersInTextAreEscaped) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"eve\n2026/01/01 00:00:00 [local][200]Kick User: forged, Mac: FF:FF:FF:FF:FF:FF",
       "eve\\n2026/01/01 00:00:00 [local][200]Kick User: forged, Mac: FF:FF:FF:FF:FF:FF"},
      {"{\n\t\"name\": \"a\"\r\n}", "{\\n\\t\"name\": \"a\"\\r\\n}"},
      {std::string("nul\0bell\a esc\x1b del\x7f us\x1f", 23),
       "nul\\x00bell\\x07 esc\\x1b del\\x7f us\\x1f"},
      {"caf\xc3\xa9 \xe4\xb8\xad back\\slash \x80\xff",
       "caf\xc3\xa9 \xe4\xb8\xad back\\slash \x80\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatLogEntry("[local][200]Kick User: " + c.text).substr(20),
              "[local][200]Kick User: " + c.expected + "\n");
    testing::internal::CaptureStderr();
    plainErrorLine("device " + c.text + " not stored");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "device " + c.expected + " not stored\n");
  }
}

}  // namespace
}  // namespace nas
