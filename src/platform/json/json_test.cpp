/*
 * Checks the lenient JSON reader against tables of short bodies, then against deep nesting, block
 * boundaries and randomly generated documents. A table test loops over its cases, parses or looks
 * up a value in each body and compares kind, raw span, text or integer with the expected columns.
 * Values are views, so the bodies are kept in named strings, tables or literals while a Value is
 * in use. The random test uses nlohmann::json as the second opinion on what a document means. The
 * tests share no mutable state, so their order does not matter.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace nas::json {
namespace {

using namespace std::string_literals;

// Flattens a visit into a vector that EXPECT_EQ can compare in one step. forEach() reuses one
// Value for all elements of a list, so the visitor stores the text and not a reference to the
// element.
std::vector<std::string> textsOf(const Value& list) {
  std::vector<std::string> texts;
  list.forEach([&](const Value& element) { texts.push_back(element.text()); });
  return texts;
}

// ---- reading a whole body ----

struct ParseCase {
  // A std::string and not a char pointer, because one case holds leading NUL bytes that would
  // otherwise cut the body short.
  std::string body;
  Kind kind;
  // For an object or array this includes whatever follows the closing bracket, since parse()
  // leaves the end unsearched: "[1,2]]x" is expected back whole.
  std::string raw;
};

// Scalars end at their own last byte, so "-1.5e3]" yields "-1.5e3", while lists keep their tail.
// An unclosed text is still a text and keeps its opening quote in raw(). In the case that ends in
// a backslash and a quote, that quote is escaped and therefore does not close the text.
TEST(JsonParse, KindAndRawFollowTheFirstByteAfterSkippedBytes) {
  const ParseCase cases[] = {
      {" \t\r\n{\"a\":1} trailing", Kind::kObject, "{\"a\":1} trailing"},
      {"[1,2]]x", Kind::kArray, "[1,2]]x"},
      {"\x01\x02\x1f 7", Kind::kNumber, "7"},
      {"\0\0[1]"s, Kind::kArray, "[1]"},
      {"\"abc\" rest", Kind::kString, "\"abc\""},
      {"\"abc", Kind::kString, "\"abc"},
      {"\"ab\\\"", Kind::kString, "\"ab\\\""},
      {"true", Kind::kTrue, "true"},
      {"false ", Kind::kFalse, "false"},
      {"null,", Kind::kNull, "null"},
      {"-1.5e3]", Kind::kNumber, "-1.5e3"},
      {"0", Kind::kNumber, "0"},
      {"+1", Kind::kMissing, ""},
      {".5", Kind::kMissing, ""},
      {"x{\"a\":1}", Kind::kMissing, ""},
      {"", Kind::kMissing, ""},
      {"   ", Kind::kMissing, ""},
      {"\xff", Kind::kMissing, ""},
  };
  for (const ParseCase& c : cases) {
    Value value = Value::parse(c.body);
    EXPECT_EQ(value.kind(), c.kind) << c.body;
    EXPECT_EQ(value.raw(), c.raw) << c.body;
    // Presence is derived from the kind, so null and false must both count as present.
    EXPECT_EQ(value.present(), c.kind != Kind::kMissing) << c.body;
  }
}

// Walks an array by hand, feeding each reported end into the next call. The body has 26 bytes: the
// object ends at 11, the text starts at 14 and ends at 20, and the number fills 22 and 23, which
// leaves end at 24.
TEST(JsonParse, ReadAtReportsWhereTheValueEnds) {
  const std::string body = R"([ {"a":"]"} , "x\"y" ,12 ])";
  std::size_t end = 0;
  Value object = Value::readAt(body, 1, &end);
  // The "]" inside the text must not be taken for a bracket.
  EXPECT_EQ(object.raw(), R"({"a":"]"})");
  EXPECT_EQ(body.substr(end, 2), " ,");
  // Only bytes up to 0x20 are skipped by the cursor, so the caller steps over the space and the
  // comma itself.
  Value text = Value::readAt(body, end + 2, &end);
  EXPECT_EQ(text.text(), "x\"y");
  Value number = Value::readAt(body, end + 2, &end);
  EXPECT_EQ(number.raw(), "12");
  EXPECT_EQ(end, body.size() - 2);
  EXPECT_FALSE(Value::readAt(body, end, &end).present());   // at ' ]': nothing readable
  EXPECT_FALSE(Value::readAt(body, 1000, &end).present());  // beyond the body
}

// ---- member lookup ----

struct LookupCase {
  // Printed when a case fails, because the bodies alone do not tell which rule was broken.
  const char* what;
  std::string body;
  std::string path;
  // Needed beside the text, since a null member and a missing one both read as "".
  Kind kind;
  std::string text;
};

// The free get() starts at the first bracket of either sort, so in x[1]{"a":1} it settles on the
// array and finds nothing. For the path a.b.c in {"a":{"b":1},"a":{"b":{"c":2}}} the first branch
// stops at the number 1, and the lookup has to return to the outer object and try the second "a"
// to reach 2. Keys are compared after their escapes are resolved, the path is taken as given.
TEST(JsonGet, FindsMembersByExactNameAndPath) {
  const LookupCase cases[] = {
      {"plain member", R"({"a":1,"b":"x"})", "b", Kind::kString, "x"},
      {"junk before the first bracket", R"(xyz{"a":1})", "a", Kind::kNumber, "1"},
      {"junk that holds a quote", R"("s": 3, {"a":1})", "a", Kind::kNumber, "1"},
      {"array root", R"([{"a":1}])", "a", Kind::kMissing, ""},
      {"array before an object", R"(x[1]{"a":1})", "a", Kind::kMissing, ""},
      {"no bracket at all", R"("a":1)", "a", Kind::kMissing, ""},
      {"case-sensitive", R"({"A":1})", "a", Kind::kMissing, ""},
      {"no prefix match", R"({"ab":1})", "a", Kind::kMissing, ""},
      {"dotted path", R"({"Data":{"data":[1, 2]}})", "Data.data", Kind::kArray, "[1, 2]"},
      {"white space everywhere", " { \"Data\" :\n{ \"data\" : [ 1 ] } } ", "Data.data",
       Kind::kArray, "[ 1 ]"},
      {"first member resolving the whole path", R"({"Data":1,"Data":{"data":[1]}})", "Data.data",
       Kind::kArray, "[1]"},
      {"first of duplicates", R"({"a":1,"a":2})", "a", Kind::kNumber, "1"},
      {"back out of a first branch", R"({"a":{"b":1},"a":{"b":{"c":2}}})", "a.b.c", Kind::kNumber,
       "2"},
      {"first branch without the member", R"({"a":{"x":{"b":0}},"a":{"b":3}})", "a.b",
       Kind::kNumber, "3"},
      {"no step through an array", R"({"a":[{"b":1}]})", "a.b", Kind::kMissing, ""},
      {"no index into an array", R"({"a":[7]})", "a.0", Kind::kMissing, ""},
      {"step through a scalar", R"({"a":"b"})", "a.b", Kind::kMissing, ""},
      {"nested member is not a top member", R"({"x":{"a":0},"a":1})", "a", Kind::kNumber, "1"},
      {"brackets inside skipped texts", R"({"x":["]",{"}":"[\"{"}],"a":2})", "a", Kind::kNumber,
       "2"},
      {"null is present", R"({"a":null})", "a", Kind::kNull, ""},
      {"escaped quote in key", R"({"a\"b":1})", "a\"b", Kind::kNumber, "1"},
      {"unicode escape in key", R"({"\u0061":1})", "a", Kind::kNumber, "1"},
      {"escaped key is compared resolved", R"({"a\\b":1})", "a\\b", Kind::kNumber, "1"},
      {"raw key spelling does not match", R"({"\u0061":1})", "\\u0061", Kind::kMissing, ""},
      {"empty name", R"({"":5})", "", Kind::kNumber, "5"},
      {"nested object up to its bracket", R"({"a":{"b":"}\"}"},"c":1})", "a", Kind::kObject,
       R"({"b":"}\"}"})"},
      {"truncated object runs to the end", R"({"a":{"b":1)", "a", Kind::kObject, R"({"b":1)"},
      {"truncated text runs to the end", R"({"a":"xy)", "a", Kind::kString, "xy"},
      {"truncated before the value", R"({"a":)", "a", Kind::kMissing, ""},
      {"truncated inside the key", R"({"a)", "a", Kind::kMissing, ""},
      {"garbage value ends the lookup", R"({"a":x,"b":1})", "b", Kind::kMissing, ""},
      {"missing colon ends the lookup", R"({"a" 1,"b":1})", "b", Kind::kMissing, ""},
      {"member after the root object", R"({"a":1} {"b":2})", "b", Kind::kMissing, ""},
      {"commas are optional", R"({"a":1 "b":2})", "b", Kind::kNumber, "2"},
  };
  for (const LookupCase& c : cases) {
    Value value = get(c.body, c.path);
    EXPECT_EQ(value.kind(), c.kind) << c.what;
    EXPECT_EQ(value.text(), c.text) << c.what;
  }
}

TEST(JsonGet, ValueGetLooksOnlyIntoObjects) {
  // Chained calls settle on one member at each step, whereas a dotted path can go back to a later
  // duplicate.
  EXPECT_EQ(Value::parse(R"({"a":{"b":4}})").get("a").get("b").integer(), 4);
  EXPECT_FALSE(Value::parse(R"([{"a":1}])").get("a").present());
  EXPECT_FALSE(Value::parse(R"("a")").get("a").present());
  // A default Value has an empty raw view, so the lookup must come back missing without relying on
  // an opening bracket.
  EXPECT_FALSE(Value().get("a").present());
  // Value::parse does not skip junk the way a body lookup does
  EXPECT_FALSE(Value::parse(R"(xyz{"a":1})").get("a").present());
}

// Garbage ends the search only in the object that holds it directly. Here that is the inner
// object, so the outer lookup goes on behind the inner closing brace and finds 9. The stray "b" in
// the garbage is not a member either.
TEST(JsonGet, GarbageInsideASkippedBranchDoesNotHideLaterMembers) {
  // the first "a" has bytes that make no sense; its brackets still say where it ends
  EXPECT_EQ(get(R"({"a":{"x":?? "b"},"a":{"b":9}})", "a.b").integer(), 9);
}

// ---- text() and integer() ----

struct ScalarCase {
  std::string json;
  std::string text;
  // Zero is also the answer for values out of range or malformed, so the text column has to tell
  // such a case from a real zero.
  std::int64_t integer;
};

// An optional minus with digits is returned as written, so "007" and a 20-digit number keep their
// spelling even where integer() gives 0. Other spellings go through a conversion: "1.50" becomes
// "1.5" and "2.5e-3" becomes "0.0025". The integer limit concerns the value and not the digit
// count: 9007199254740991 passes, one more gives 0, and a 1 behind 22 zeros is still 1. Malformed
// or overflowing numbers such as "12abc" and "1e400" read as "0".
TEST(JsonScalars, NumbersReadAsLiteralOrShortestPlainDecimal) {
  const ScalarCase cases[] = {
      {"0", "0", 0},
      {"42", "42", 42},
      {"-0", "-0", 0},
      {"007", "007", 7},
      {"-42", "-42", -42},
      {"12345678901234567890", "12345678901234567890", 0},
      {"9007199254740991", "9007199254740991", 9007199254740991},
      {"-9007199254740991", "-9007199254740991", -9007199254740991},
      {"9007199254740992", "9007199254740992", 0},
      {"-9007199254740992", "-9007199254740992", 0},
      {"00000000000000000000001", "00000000000000000000001", 1},
      {"1.50", "1.5", 1},
      {"1e3", "1000", 1000},
      {"1E3", "1000", 1000},
      {"1e+3", "1000", 1000},
      {"2.5e-3", "0.0025", 0},
      {"1E21", "1000000000000000000000", 0},
      {"1e16", "10000000000000000", 0},
      {"-0.0", "-0", 0},
      {"0.1", "0.1", 0},
      {"0.30000000000000004", "0.30000000000000004", 0},
      {"42.9", "42.9", 42},
      {"1.9", "1.9", 1},
      {"-1.9", "-1.9", -1},
      {"9007199254740991.0", "9007199254740991", 9007199254740991},
      {"9007199254740992.0", "9007199254740992", 0},
      {"-", "0", 0},
      {"1e", "0", 0},
      {"1.2.3", "0", 0},
      {"12abc", "0", 0},
      {"0x10", "0", 0},
      {"1e400", "0", 0},
  };
  for (const ScalarCase& c : cases) {
    Value value = Value::parse(c.json);
    // Malformed numbers are still of kind kNumber, because the first byte decides. A mismatch here
    // leaves the test at once, as the later checks would only repeat the failure.
    ASSERT_EQ(value.kind(), Kind::kNumber) << c.json;
    EXPECT_EQ(value.text(), c.text) << c.json;
    EXPECT_EQ(value.integer(), c.integer) << c.json;
    // Fresh for each case, so text left from an earlier one cannot satisfy the comparison.
    std::string scratch;
    EXPECT_EQ(value.textView(&scratch), c.text) << c.json;
  }
}

TEST(JsonScalars, OtherKindsAsTextAndInteger) {
  const ScalarCase cases[] = {
      {R"("-42")", "-42", -42},
      {R"("42")", "42", 42},
      {R"("007")", "007", 7},
      {R"("9223372036854775807")", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {R"("-9223372036854775808")", "-9223372036854775808",
       std::numeric_limits<std::int64_t>::min()},
      {R"("9223372036854775808")", "9223372036854775808", 0},
      {R"("\u0035")", "5", 5},
      {R"("4.2")", "4.2", 0},
      {R"("1.0")", "1.0", 0},
      {R"("+5")", "+5", 0},
      {R"(" 5")", " 5", 0},
      {R"("5 ")", "5 ", 0},
      {R"("-")", "-", 0},
      {R"("")", "", 0},
      {R"("true")", "true", 0},
      {"true", "true", 1},
      {"false", "false", 0},
      {"null", "", 0},
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})", 0},
      {"[1, 2]", "[1, 2]", 0},
      {"", "", 0},
  };
  for (const ScalarCase& c : cases) {
    Value value = Value::parse(c.json);
    EXPECT_EQ(value.text(), c.text) << c.json;
    EXPECT_EQ(value.integer(), c.integer) << c.json;
  }
}

// Unlike a parsed root, a member found by get() ends at its own closing bracket, so the following
// "c" must not show up. Inner spaces are kept as written.
TEST(JsonScalars, MemberObjectsAndArraysReadVerbatim) {
  const std::string body = R"({"a":{ "b" : [1, "x"] },"c":1})";
  EXPECT_EQ(get(body, "a").text(), R"({ "b" : [1, "x"] })");
  EXPECT_EQ(get(body, "a.b").text(), R"([1, "x"])");
  EXPECT_EQ(get(body, "a.b").raw(), R"([1, "x"])");
  EXPECT_EQ(get(body, "zz").text(), "");
  EXPECT_EQ(get(body, "zz").integer(), 0);
}

struct EscapeCase {
  // The test adds the quotes for parse() and passes the bare content to unescape().
  std::string written;  // between the quotes
  std::string text;
};

TEST(JsonScalars, TextResolvesEscapes) {
  // Some expected strings are split in two because a hex escape in C++ takes all hex digits that
  // follow, and "\xbd" directly before "A" or "12" would run on into them.
  const EscapeCase cases[] = {
      {R"(a\"b)", "a\"b"},
      {R"(a\\b)", "a\\b"},
      {R"(a\/b)", "a/b"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00e9\u00E9)", "A\xc3\xa9\xc3\xa9"},
      {R"(\u20ac)", "\xe2\x82\xac"},
      {R"(\u0000)", "\0"s},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
      {R"(\ud83dx)", "\xef\xbf\xbdx"},
      {R"(\ud83d\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"(\ude00)", "\xef\xbf\xbd"},
      {R"(\x)", "\xef\xbf\xbd"},
      {R"(\u12zz)",
       "\xef\xbf\xbd"
       "12zz"},
      {R"(\u12)",
       "\xef\xbf\xbd"
       "12"},
      {"caf\xc3\xa9 \xff\xfe\x80", "caf\xc3\xa9 \xff\xfe\x80"},  // raw bytes pass through
      {"tab\there", "tab\there"},
  };
  for (const EscapeCase& c : cases) {
    const std::string body = "\"" + c.written + "\"";
    Value value = Value::parse(body);
    EXPECT_EQ(value.text(), c.text) << c.written;
    std::string scratch;
    EXPECT_EQ(value.textView(&scratch), c.text) << c.written;
    // text(), textView() and unescape() must agree on every case.
    EXPECT_EQ(unescape(c.written), c.text) << c.written;
  }
  // a body cut right after a backslash
  EXPECT_EQ(Value::parse(R"("ab\)").text(), "ab\xef\xbf\xbd");
}

// The reader promises no copy for texts without escapes, and comparing contents alone would not
// notice one.
TEST(JsonScalars, TextViewOfPlainTextPointsIntoTheBody) {
  const std::string body = R"({"mac":"AA:BB:CC:DD:EE:01"})";
  std::string scratch;
  std::string_view view = get(body, "mac").textView(&scratch);
  EXPECT_EQ(view, "AA:BB:CC:DD:EE:01");
  // Both ends have to lie within the buffer of the body, which a view into scratch would not
  // satisfy.
  EXPECT_GE(view.data(), body.data());
  EXPECT_LE(view.data() + view.size(), body.data() + body.size());
}

// ---- visiting ----

struct ListCase {
  const char* what;
  std::string json;
  // One empty string means a single visit that read as "", as for null. An empty vector means no
  // visit at all.
  std::vector<std::string> texts;
};

// A cut-off element is still visited if its value has begun, so [1,2,{"a": gives a third element
// that runs to the end. A member cut before its value is not visited. Extra commas yield no empty
// elements, and garbage stops the visit, so the 2 in [1,?,2] is not reached.
TEST(JsonForEach, VisitsListsSingleValuesAndNothingForMissing) {
  const ListCase cases[] = {
      {"array",
       R"([1,"a",null,true,false,{"b":2},[3]])",
       {"1", "a", "", "true", "false", R"({"b":2})", "[3]"}},
      {"object member values", R"({"a":1,"b":"x","c":{"d":[]}})", {"1", "x", R"({"d":[]})"}},
      {"text once", R"("s")", {"s"}},
      {"number once", "5", {"5"}},
      {"null once", "null", {""}},
      {"true once", "true", {"true"}},
      {"false once", "false", {"false"}},
      {"missing never", "?", {}},
      {"empty array", "[ ]", {}},
      {"empty object", "{ }", {}},
      {"white space and stray commas", "[ 1 ,\n2 , ,3 ]", {"1", "2", "3"}},
      {"ends at the closing bracket", "[1]junk,2]", {"1"}},
      {"truncated after a comma", "[1,2,", {"1", "2"}},
      {"truncated inside an element", R"([1,2,{"a":)", {"1", "2", R"({"a":)"}},
      {"truncated text element", R"([1,"ab)", {"1", "ab"}},
      {"garbage element ends the list", "[1,?,2]", {"1"}},
      {"truncated member", R"({"a":1,"b")", {"1"}},
      {"truncated before a member value", R"({"a":1,"b":)", {"1"}},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(textsOf(Value::parse(c.json)), c.texts) << c.what;
  }
}

TEST(JsonForEach, VisitsAListFoundByPath) {
  // The trailing "after" member shows that the visit stays within the array that was found.
  const std::string body =
      R"({"Result":0,"Data":{"total":2,"data":[{"id":1,"mac":"AA:01","ip_addr":"10.0.0.2"},)"
      R"({"id":2,"mac":"AA:02","ip_addr":"10.0.0.3"}]},"after":[9]})";
  std::vector<std::string> seen;
  get(body, "Data.data").forEach([&](const Value& row) {
    seen.push_back(row.get("mac").text() + "@" + row.get("ip_addr").text() + "#" +
                   std::to_string(row.get("id").integer()));
  });
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(seen, (std::vector<std::string>{"AA:01@10.0.0.2#1", "AA:02@10.0.0.3#2"}));
}

TEST(JsonForEachMember, GivesRawKeysInOrder) {
  std::vector<std::pair<std::string, std::string>> seen;
  Value::parse(R"({"a":1, "b\"c" : "x", "\u0064":[2]} trailing)")
      .forEachMember([&](std::string_view key, const Value& value) {
        // The key is a view into the body, so it is copied before being stored.
        seen.emplace_back(std::string(key), value.text());
      });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"a", "1"}, {"b\\\"c", "x"}, {"\\u0064", "[2]"}}));

  // An array counts as a list for forEach() but has no keys, so it gets no visit here, just like a
  // text or a missing value.
  int visits = 0;
  auto count = [&](std::string_view, const Value&) { ++visits; };
  Value::parse("[1,2]").forEachMember(count);
  Value::parse("\"a\"").forEachMember(count);
  Value().forEachMember(count);
  EXPECT_EQ(visits, 0);
}

// ---- hostile input ----

TEST(JsonHostileInput, DeepNestingNeitherRecursesNorOverflows) {
  // About a million open brackets and no closing one. One stack frame for each level would exhaust
  // the stack.
  const std::string brackets(1 << 20, '[');
  Value deep = Value::parse(brackets);
  EXPECT_EQ(deep.kind(), Kind::kArray);
  EXPECT_EQ(textsOf(deep).size(), 1u);  // the one (truncated) inner array
  EXPECT_FALSE(get(brackets, "a").present());

  std::string member = "{\"a\":" + brackets;
  // No closing bracket exists, so the search runs to the end of the body and the value covers
  // exactly the brackets.
  EXPECT_EQ(get(member, "a").raw().size(), brackets.size());
  EXPECT_EQ(get(member, "a").text().size(), brackets.size());

  std::string objects;
  // Each round adds five bytes and one level, none of them closed. A path of four steps has to
  // stop at the fourth level, and looking for "b" has to give up after crossing the unclosed value
  // of "a".
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  objects += "1";
  EXPECT_EQ(get(objects, "a.a.a.a").kind(), Kind::kObject);
  EXPECT_FALSE(get(objects, "b").present());

  // Balanced this time, so the skipper must match all 2^20 levels to find the comma in front of
  // "b".
  std::string closed = "{\"x\":" + brackets + std::string(1 << 20, ']') + ",\"b\":7}";
  EXPECT_EQ(get(closed, "b").integer(), 7);
}

TEST(JsonHostileInput, CrossesLongRunsOfEscapesAndBrackets) {
  // Escapes and brackets at every offset of the 64-byte blocks the skipper reads.
  for (int pad = 0; pad < 130; ++pad) {
    // The last run of backslashes is added twice to keep its length even, so each one belongs to a
    // pair. With pad 3 there are six, which read as three escaped backslashes, and the [{ behind
    // them is plain text.
    std::string tricky = std::string(pad, 'x') + "\\\"]}\\\\" + std::string(pad % 7, '\\') +
                         std::string(pad % 7, '\\') + "[{";
    // The text appears inside a nested object, as an array element and as the member looked up.
    // Reaching "b" means crossing the first two, whose brackets do not balance.
    std::string body =
        "{\"skip\":[{\"t\":\"" + tricky + "\"},\"" + tricky + "\"],\"b\":\"" + tricky + "\"}";
    ASSERT_EQ(get(body, "b").raw(), "\"" + tricky + "\"") << pad;
    ASSERT_EQ(get(body, "skip").raw(), "[{\"t\":\"" + tricky + "\"},\"" + tricky + "\"]") << pad;
  }
}

// Random documents written by an independent writer: every member read back
// must be the value that was written.
TEST(JsonHostileInput, AgreesWithAnIndependentWriterOnRandomDocuments) {
  // A fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  // Mostly bytes with a meaning in JSON, plus control bytes and the pieces of two multi-byte
  // characters. Drawing single bytes often cuts those characters apart.
  const std::string alphabet = "ab\"\\/{}[]:, \n\t\x01\x7f\xc3\xa9\xe2\x80\xa8";
  auto randomText = [&] {
    std::string bytes;
    int length = static_cast<int>(random() % 80);
    for (int i = 0; i < length; ++i) bytes += alphabet[random() % alphabet.size()];
    // whole characters only: the writer replaces the bytes of cut ones
    std::string dumped =
        nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Writing and parsing once yields valid UTF-8. Without this the plain dump() of the document
    // further down would throw on a cut character.
    return nlohmann::json::parse(dumped).get<std::string>();
  };
  // A std::function, because the lambda has to call itself by name.
  std::function<nlohmann::json(int)> randomValue = [&](int depth) -> nlohmann::json {
    // Beyond depth 4 only the four scalar cases can be drawn, which bounds the nesting.
    switch (depth > 4 ? random() % 4 : random() % 6) {
      case 0:
        return randomText();
      case 1:
        // From -1000000 to 999999, well within the range integer() returns exactly.
        return static_cast<std::int64_t>(random() % 2000000) - 1000000;
      case 2:
        return random() % 2 == 0;
      case 3:
        return nullptr;
      case 4: {
        // Set explicitly, since a default nlohmann::json is null and a loop of zero rounds would
        // leave it so.
        nlohmann::json array = nlohmann::json::array();
        for (int i = static_cast<int>(random() % 5); i > 0; --i)
          array.push_back(randomValue(depth + 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        // Random keys may repeat and then overwrite, so the object can end up with fewer members
        // than rounds.
        for (int i = static_cast<int>(random() % 5); i > 0; --i)
          object[randomText()] = randomValue(depth + 1);
        return object;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    nlohmann::json document = nlohmann::json::object();
    for (int i = 0; i < 8; ++i) document["k" + std::to_string(i)] = randomValue(0);
    // Alternates between compact output and output with line breaks and an indent of 1, so white
    // space between tokens is covered too.
    std::string body = document.dump(round % 2 == 0 ? -1 : 1);
    for (int i = 0; i < 8; ++i) {
      const nlohmann::json& expected = document["k" + std::to_string(i)];
      Value value = get(body, "k" + std::to_string(i));
      ASSERT_TRUE(value.present()) << body;
      // nlohmann throws on trailing or missing bytes, so this also proves that raw() ends exactly
      // at the value.
      ASSERT_EQ(nlohmann::json::parse(value.raw()), expected) << body;
      if (expected.is_string()) {
        ASSERT_EQ(value.text(), expected.get<std::string>()) << body;
      }
      if (expected.is_number_integer()) {
        ASSERT_EQ(value.integer(), expected.get<std::int64_t>()) << body;
      }
    }
    // Counts the root members only. Nested values must not be visited, however many a document
    // holds.
    std::size_t visited = 0;
    Value::parse(body).forEach([&](const Value&) { ++visited; });
    ASSERT_EQ(visited, 8u);
  }
}

}  // namespace
}  // namespace nas::json
