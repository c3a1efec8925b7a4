/*
 * Checks the JSON writer byte for byte and then by reading its output back. One table of texts
 * goes through both quoted() and appendQuoted(), which must agree. ObjectWriter is compared with
 * whole expected objects, and awkward strings are finally written and parsed again, by this
 * project's get() and by nlohmann::json, so that a mistake shared by writer and reader would still
 * show.
 */
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/json.h"

namespace nas::json {
namespace {

using namespace std::string_literals;

// ---- writing ----

struct QuoteCase {
  std::string text;
  std::string json;
};

TEST(JsonWrite, QuotesWithTheEscapesThatKeepTextsSafe) {
  const QuoteCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"/", R"("/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\0"s, R"("\u0000")"},
      {"\x08\x0c\x1f\x01", R"("\u0008\u000c\u001f\u0001")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2028|\\u2029|\xe2\x80\xa7\""},
      {"\xff", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\xc1\xbf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate in UTF-8
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                   // U+D7FF, just below
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},  // cut short before ASCII
      {"\xc3", R"("\ufffd")"},
      {"a\xc3\xa9\xc3", "\"a\xc3\xa9\\ufffd\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(json::quoted(c.text), c.json) << c.json;
    // Starting from a non-empty string shows that appendQuoted() adds to the text and leaves what
    // was there.
    std::string out = "prefix";
    appendQuoted(out, c.text);
    EXPECT_EQ(out, "prefix" + c.json);
  }
}

TEST(JsonWrite, ObjectWriterKeepsMemberOrder) {
  EXPECT_EQ(ObjectWriter()
                .text("action", "show")
                .text("func_name", "ppp_online")
                .rawJson("param", ObjectWriter().integer("id", 57).finish())
                .finish(),
            R"({"action":"show","func_name":"ppp_online","param":{"id":57}})");
  EXPECT_EQ(ObjectWriter().finish(), "{}");
  // Both ends of int64 must come out digit for digit: the minimum has no positive counterpart to
  // negate into, and a double could not hold the maximum exactly. Member names are escaped like
  // values.
  EXPECT_EQ(ObjectWriter()
                .integer("min", std::numeric_limits<std::int64_t>::min())
                .integer("zero", 0)
                .integer("max", std::numeric_limits<std::int64_t>::max())
                .boolean("yes", true)
                .boolean("no", false)
                .text("a\"<", "")
                .rawJson("list", "[1,2]")
                .finish(),
            R"({"min":-9223372036854775808,"zero":0,"max":9223372036854775807,)"
            R"("yes":true,"no":false,"a\"\u003c":"","list":[1,2]})");

  // finish() leaves the writer empty: the second object has neither the member "a" nor a leading
  // comma.
  ObjectWriter reused;
  EXPECT_EQ(reused.integer("a", 1).finish(), R"({"a":1})");
  EXPECT_EQ(reused.integer("b", 2).finish(), R"({"b":2})");
}

TEST(JsonWrite, AwkwardTextsReadBackAsWritten) {
  const std::string texts[] = {
      "",
      "\"quoted\" and \\backslashed\\",
      "\\u0041 is not an escape here",
      "lines\nand\rtabs\t\x08\x0c\x1f",
      "\0nul inside"s,
      "<script>&</script>",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "\xf0\x9f\x98\x80 caf\xc3\xa9 \x7f",
      "}],{[\":",
  };
  for (const std::string& text : texts) {
    // The integer after the text shows that the text ended where it should, even for one full of
    // brackets and quotes.
    std::string body = ObjectWriter().text("k", text).integer("n", -7).finish();
    EXPECT_EQ(get(body, "k").text(), text) << body;
    EXPECT_EQ(get(body, "n").integer(), -7) << body;
    EXPECT_EQ(nlohmann::json::parse(body)["k"].get<std::string>(), text) << body;
  }
  // invalid UTF-8 reads back with one replacement character per bad byte
  std::string body = ObjectWriter().text("k", "a\xff\xe2\x82z").finish();
  // Three bad bytes (ff, e2, 82) give three U+FFFD, and the z after the cut sequence survives.
  EXPECT_EQ(get(body, "k").text(), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

}  // namespace
}  // namespace nas::json
