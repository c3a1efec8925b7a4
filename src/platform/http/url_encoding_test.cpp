/*
 * Compares encoded bytes and sorted queries with literal results, including control bytes, bytes
 * above 0x7f and an empty parameter list.
 */
#include "platform/http/url_encoding.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(FormEncodeTest, KeepsUnreservedEncodesEverythingElse) {
  struct Case {
    // A std::string rather than a C string, so that the case with a zero byte keeps all three of
    // its bytes.
    std::string text;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"p@ss&w=rd?/#%", "p%40ss%26w%3Drd%3F%2F%23%25"},
      {"AA:BB:CC", "AA%3ABB%3ACC"},
      {"https://www.x.example/welcome", "https%3A%2F%2Fwww.x.example%2Fwelcome"},
      {"\xc3\xa9\x01\x7f\xff", "%C3%A9%01%7F%FF"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(formEncode(c.text), c.encoded) << c.text;
}

TEST(FormQueryTest, SortsNamesByBytesWhateverTheOrderGiven) {
  EXPECT_EQ(formQuery({{"usrname", "u"},
                       {"passwd", "p"},
                       {"usrmac", "m"},
                       {"usrip", "i"},
                       {"success", "s"},
                       {"fail", "f"}}),
            "fail=f&passwd=p&success=s&usrip=i&usrmac=m&usrname=u");
  // Byte order puts "B" (0x42) before "a" (0x61), which a sort that ignores case would not.
  EXPECT_EQ(formQuery({{"b", "1"}, {"B", "2"}, {"a", "3"}}), "B=2&a=3&b=1");
  EXPECT_EQ(formQuery({}), "");
}

}  // namespace
}  // namespace nas
