#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Outside text cannot split or forge an entry: every control character, C1
// ones included, is escaped, everything else (non-ASCII, backslashes) is
// written as it is.
TEST(LogTest, ControlCharactersInTextAreEscaped) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"eve\n2026/01/01 00:00:00 [local][200]Kick User: forged, Mac: FF:FF:FF:FF:FF:FF",
       "eve\\n2026/01/01 00:00:00 [local][200]Kick User: forged, Mac: FF:FF:FF:FF:FF:FF"},
      {"{\n\t\"name\": \"a\"\r\n}", "{\\n\\t\"name\": \"a\"\\r\\n}"},
      {std::string("nul\0bell\a esc\x1b del\x7f us\x1f", 23),
       "nul\\x00bell\\x07 esc\\x1b del\\x7f us\\x1f"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xe2\x82\xac back\\slash \xff nbsp\xc2\xa0 cut\xc2",
       "caf\xc3\xa9 \xe4\xb8\xad \xe2\x82\xac back\\slash \xff nbsp\xc2\xa0 cut\xc2"},
      // C1 controls, as UTF-8 and as lone bytes of 8-bit text: a terminal
      // may take U+009B for an escape sequence's start.
      {"csi\xc2\x9b"
       "31m nel\xc2\x85 pad\xc2\x80 apc\xc2\x9f",
       "csi\\xc2\\x9b31m nel\\xc2\\x85 pad\\xc2\\x80 apc\\xc2\\x9f"},
      {"lone\x9b"
       "31m \x80 \x9f\xff",
       "lone\\x9b31m \\x80 \\x9f\xff"},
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

// Entries far longer than a pipe takes in one write (an event payload of
// some 100 KB) still come out whole when several threads log at once.
TEST(LogTest, LongEntriesOfConcurrentThreadsNeverInterleaveOnAPipe) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_GE(dup2(pipeEnds[1], STDERR_FILENO), 0);
  close(pipeEnds[1]);
  std::string collected;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
      collected.append(buffer, static_cast<std::size_t>(got));
  });

  constexpr int kThreads = 4, kEntries = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string text(100000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) logEntry({"[mqtt][200]received msg: ", text});
    });
  }
  for (std::thread& writer : writers) writer.join();
  dup2(savedStderr, STDERR_FILENO);  // the last write end: the reader sees the end
  close(savedStderr);
  reader.join();
  close(pipeEnds[0]);

  std::size_t lines = 0;
  for (std::size_t start = 0; start < collected.size(); ++lines) {
    std::size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(collected.data() + start, end - start);
    start = end + 1;
    // date prefix, then the tag and the two spaces before the text
    constexpr std::size_t kBeforeText = 20 + sizeof("[mqtt][200]received msg:  ") - 1;
    ASSERT_GT(line.size(), kBeforeText);
    std::string_view text = line.substr(kBeforeText);
    EXPECT_EQ(text.find_first_not_of(text.front()), std::string_view::npos)
        << "entry " << lines << " mixes the text of several threads";
    EXPECT_EQ(text.size(), 100000u);
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kEntries});
}

}  // namespace
}  // namespace nas
