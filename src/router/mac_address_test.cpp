/*
 * Checks the three MAC functions against tables of texts: which spellings count as whole, which
 * pairs name one device, and which number an address yields.
 */
#include "router/mac_address.h"

#include <gtest/gtest.h>

#include <string>

namespace nas {
namespace {

TEST(MacAddressTest, OnlyWholeAddressesInTheUsualFormsCount) {
  struct Case {
    // A std::string, so that the last row can carry a NUL: the address has 17 characters, and the
    // length 18 takes the NUL in, which must spoil it.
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

TEST(MacAddressTest, WholeAddressesCompareAsFortyEightBits) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"AA:BB:CC:00:11:22", "aa-bb-cc-00-11-22", true},
      {"AA:BB:CC:00:11:22", "aabb.cc00.1122", true},
      {"AA:BB:CC:00:11:22", "AABBCC001122", true},
      {"AA:BB:CC:00:11:22", "AA:BB:CC:00:11:23", false},
      // not whole on one side: byte for byte
      {"AA:BB:CC:00:11:22", "AA:BB:CC:00:11", false},
      {"x1", "x1", true},
      {"x1", "X1", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameMacAddress(c.a, c.b), c.same) << c.a << " " << c.b;
    // Asked the other way round too, as the answer must not depend on which side is whole.
    EXPECT_EQ(sameMacAddress(c.b, c.a), c.same) << c.b << " " << c.a;
  }
  // The first pair is the most significant: a 1 in the last pair gives 1, where the reverse order
  // would give 1 shifted left by 40.
  EXPECT_EQ(macAddressBits("00:00:00:00:00:01"), 1u);
  EXPECT_EQ(macAddressBits("ff:ff:ff:ff:ff:ff"), 0xffffffffffffu);
  // No value rather than 0, which is what the all-zero address gives.
  EXPECT_FALSE(macAddressBits("x1"));
}

}  // namespace
}  // namespace nas
