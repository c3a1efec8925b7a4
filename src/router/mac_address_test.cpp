#include "router/mac_address.h"

#include <gtest/gtest.h>

#include <string>

namespace nas {
namespace {

TEST(MacAddressTest, OnlyWholeAddressesInTheUsualFormsCount) {
  struct Case {
    std::string text;
    bool whole;
  } cases[] = {
      {"00:1a:2B:3c:4D:5e", true},
      {"00-1A-2B-3C-4D-5E", true},
      {"001a.2b3c.4d5e", true},
      {"001A-2B3C-4D5E", true},
      {"001a2b3c4d5e", true},
      {"", false},
      {"00:03", false},
      {"00:1a:2b:3c:4d", false},        // five pairs
      {"00:1a:2b:3c:4d:5e:6f", false},  // seven
      {"00:1a:2b:3c:4d:5", false},      // eleven digits
      {"00:1a:2b:3c:4d:5g", false},     // not hexadecimal
      {"00:1a-2b:3c:4d:5e", false},     // mixed separators
      {"001a:2b3c:4d5e", false},        // fours joined by ":"
      {"00.1a.2b.3c.4d.5e", false},     // pairs joined by "."
      {"001a2b.3c4d5e", false},         // two sixes
      {" 00:1a:2b:3c:4d:5e", false},    // a space before
      {"00:1a:2b:3c:4d:5e ", false},    // and after
      {"001a2b3c4d5e00", false},        // fourteen digits
      {std::string("00:1a:2b:3c:4d:5e\0", 18), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWholeMacAddress(c.text), c.whole) << '"' << c.text << '"';
}

}  // namespace
}  // namespace nas
