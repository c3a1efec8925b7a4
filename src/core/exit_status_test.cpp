/*
 * Holds the exit statuses to the README's table and to fixed numbers, then lets the fatal calls
 * run in death tests, which judge a child process by its exit code and stderr.
 */
#include "core/exit_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace nas {
namespace {

// The statuses in the README's "Exit statuses" table, which operators read.
std::set<int> readmeStatuses() {
  std::ifstream readme(NAS_SOURCE_DIR "/README.md");
  std::set<int> statuses;
  std::string line;
  bool inSection = false;
  while (std::getline(readme, line)) {
    // Another "## " heading closes the section; a "### " one does not match and leaves it open.
    if (line.rfind("## ", 0) == 0) inSection = line == "## Exit statuses";
    // In a row such as "| 78 | ..." the status starts at the third character, and stoi stops at
    // the space after it.
    if (inSection && line.size() > 2 && line[0] == '|' && line[2] >= '0' && line[2] <= '9')
      statuses.insert(std::stoi(line.substr(2)));
  }
  return statuses;
}

TEST(ExitStatus, TheReadmeTableNamesExactlyTheseStatuses) {
  // Comparing sets fails for a status missing on either side, and also when the README cannot be
  // opened.
  EXPECT_EQ(readmeStatuses(), (std::set<int>{static_cast<int>(ExitStatus::StoppedInOrder),
                                             static_cast<int>(ExitStatus::FatalCondition),
                                             static_cast<int>(ExitStatus::NoBrokerAtStartUp),
                                             static_cast<int>(ExitStatus::BadSettings)}));
  // Pinned apart from the table, as the enum and the README could change together.
  EXPECT_EQ(static_cast<int>(ExitStatus::StoppedInOrder), 0);
  EXPECT_EQ(static_cast<int>(ExitStatus::FatalCondition), 1);
  EXPECT_EQ(static_cast<int>(ExitStatus::NoBrokerAtStartUp), 2);
  EXPECT_EQ(static_cast<int>(ExitStatus::BadSettings), 78);
}

TEST(ExitStatusDeathTest, ExitWithEndsTheProcessWithThatStatus) {
  EXPECT_EXIT(exitWith(ExitStatus::FatalCondition), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(exitWith(ExitStatus::NoBrokerAtStartUp), ::testing::ExitedWithCode(2), "");
}

TEST(ExitStatusDeathTest, FatalWritesItsLineThenEndsTheProcess) {
  // A log entry: the date, then the line.
  EXPECT_EXIT(fatal(ExitStatus::FatalCondition, "[local][500]Init Request Error"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "\\[local\\]\\[500\\]Init Request Error\n$");
  EXPECT_EXIT(fatalPlain(ExitStatus::NoBrokerAtStartUp, "mqtt: no answer"),
              ::testing::ExitedWithCode(2), "^mqtt: no answer\n$");
  // The anchors take in all of stderr, so an extra or reordered line fails.
  EXPECT_EXIT(fatalPlain(ExitStatus::FatalCondition, std::vector<std::string>{"one", "two"}),
              ::testing::ExitedWithCode(1), "^one\ntwo\n$");
}

}  // namespace
}  // namespace nas
