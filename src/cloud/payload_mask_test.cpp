/*
 * Runs maskedPayloadText() over payloads that reach both of its ways of masking: reading the JSON
 * structure and, when that stops at a byte it cannot read, searching the text for password keys.
 * Two more tests cover extreme nesting and the width of the mask.
 */
#include "cloud/payload_mask.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

// Every password below holds "s3cret"; none may be shown.
TEST(PayloadMaskTest, EveryPasswordIsMaskedWhereverItStands) {
  struct Case {
    const char* name;
    std::string payload, shown;
  } cases[] = {
      {"top level", R"({"name":"alice","password":"s3cret","mac":["A"]})",
       R"({"name":"alice","password":"********","mac":["A"]})"},
      {"repeated and nested, text after the object",
       R"(  {"password":"s3cret","x":{"password":"s3cret-inner"},"password":12345} trailing)",
       R"({"password":"********","x":{"password":"********"},"password":"********"} trailing)"},
      {"deep in arrays", R"([{"password":"s3cret"},{"x":[[{"y":{"password":"s3cret2"}}]]}])",
       R"([{"password":"********"},{"x":[[{"y":{"password":"********"}}]]}])"},
      {"escaped key", R"({"pass\u0077ord":"s3cret"})", R"({"pass\u0077ord":"********"})"},
      {"object as the value", R"({"password":{"v":"s3cret","w":[1,"}"]},"k":1})",
       R"({"password":"********","k":1})"},
      {"bare word as the value", R"({"a":1,"password":s3cret})",
       R"({"a":1,"password":"********"})"},
      {"pretty-printed", "{\n  \"password\" : \"s3cret\",\n  \"k\": 1\n}",
       "{\n  \"password\" : \"********\",\n  \"k\": 1\n}"},
      {"cut off inside the password", R"({"password":"s3cr)", R"({"password":"********")"},
      {"cut off after it", R"({"password":"")", R"({"password":"********")"},
      {"a text holding an object", R"("{\"password\":\"s3cret\"}")", R"({"password":"********"})"},
      {"after a member that cannot be read", R"({"name":"a", oops, "password":"s3cret","mac":[]})",
       R"({"name":"a", oops, "password":"********","mac":[]})"},
      {"a comma inside the unreadable password", R"({x "password":"s3,cr,et","k":1})",
       R"({x "password":"********","k":1})"},
      {"key without its colon", R"({"password" "s3cret"})", R"({"password":"********"})"},
      {"unquoted password after an unreadable byte", R"({"a":@,"password": s3cret })",
       R"({"a":@,"password":"********"})"},
      {"a second object after the first", R"({"a":1} {"password":"s3cret"})",
       R"({"a":1} {"password":"********"})"},
      {"a key inside an array", R"([1,"password":"s3cret"])", R"([1,"password":"********"])"},
      {"unreadable after a masked one", R"({"password":"s3cret",@,"k":{"password":"s3c"}})",
       R"({"password":"********",@,"k":{"password":"********"}})"},
      {"a key opened by the quote that closed a masked value",
       R"({"password":"a\u0000{,"password":"s3cret"})",
       R"({"password":"********"password":"********"})"},
      {"password as a text, not a key", R"(["password","x"])", R"(["password","x"])"},
      {"no password", R"({"name":"bob"})", R"({"name":"bob"})"},
      {"not json", "not json", ""},
      {"just text", R"("just text")", "just text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = maskedPayloadText(c.payload);
    EXPECT_EQ(shown, c.shown) << c.payload;
    // Searches for s3cr, not s3cret, since the payload cut off inside the password holds only
    // those four characters.
    EXPECT_EQ(shown.find("s3cr"), std::string::npos) << shown;
  }
}

TEST(PayloadMaskTest, DeepNestingIsReadWithoutRecursion) {
  // The brackets are never closed: the structure reader keeps open ones in a vector, so 200000
  // levels cost heap and not call stack, and it accepts text that ends while they are still open.
  const std::string open(200000, '[');
  std::string payload = open + R"({"password":"s3cret"})";
  std::string shown = maskedPayloadText(payload);
  EXPECT_EQ(shown, open + R"({"password":"********"})");
}

TEST(PayloadMaskTest, MaskRevealsNothingOfThePassword) {
  std::string shortOne = maskedPayloadText(R"({"password":"a"})");
  std::string longOne = maskedPayloadText(R"({"password":"a-much-longer-password"})");
  EXPECT_EQ(shortOne, longOne);
}

}  // namespace
}  // namespace nas
