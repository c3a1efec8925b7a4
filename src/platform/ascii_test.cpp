/*
 * Checks by example that trimming touches the ends alone and that CR and LF count only for
 * trimWhitespace.
 */
#include "platform/ascii.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(AsciiTest, TrimBlanksTakesSpacesAndTabsFromBothEndsOnly) {
  EXPECT_EQ(trimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(trimBlanks("\r\na\r\n"), "\r\na\r\n");
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(trimBlanks(""), "");
}

TEST(AsciiTest, TrimWhitespaceTakesLineBreaksToo) {
  EXPECT_EQ(trimWhitespace("\r\n\t value \r\n"), "value");
  EXPECT_EQ(trimWhitespace("a\r\nb"), "a\r\nb");
  EXPECT_EQ(trimWhitespace("\r\n"), "");
  // The explicit length 3 keeps the leading NUL, which would otherwise end the text.
  EXPECT_EQ(trimWhitespace(std::string_view("\0 x", 3)), std::string_view("\0 x", 3));
}

}  // namespace
}  // namespace nas
