/*
 * Feeds request lines to parseControlRequest and compares a one-line description of the variant
 * with the expected text, then checks the JSON of errorAnswer. The tables cover member order,
 * extra members, escapes, wrong types and letter case. SCOPED_TRACE names the row that failed,
 * since the checks sit in loops.
 */
#include "ctl/control_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nas {
namespace {

// What a parse gave, as one comparable text.
std::string described(const ControlRequest& request) {
  if (std::holds_alternative<StatusRequest>(request)) return "status";
  if (std::holds_alternative<KicksRequest>(request)) return "kicks";
  if (const auto* bad = std::get_if<BadRequest>(&request)) return "bad: " + bad->why;
  std::string text = "devices";
  // std::get throws for an alternative not handled above, so a new request type needs its own
  // branch before this. The brackets keep an empty pick visible, as in "devices []".
  for (const std::string& pick : std::get<DevicesRequest>(request).match) text += " [" + pick + "]";
  return text;
}

TEST(ControlRequestTest, EachLineGivesItsRequestOrSaysWhatIsWrong) {
  // These repeat the parser's wording after "bad: ", so a reworded reason has to change here too.
  const std::string noObject = "bad: the request is no JSON object";
  const std::string noName = "bad: the request names no \"request\"";
  const std::string noList = "bad: \"match\" is no list of texts";
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"({"request":"status"})", "status"},
      {R"( { "request" : "status" , "extra" : [1, {"a": null}] } )", "status"},
      {R"({"request":"devices"})", "devices"},
      {R"({"request":"kicks"})", "kicks"},
      {R"({"request":"kicks","match":["x"]})", "kicks"},
      {R"({"request":"Kicks"})", "bad: unknown request"},
      {R"({"request":"devices","match":null})", "devices"},
      {R"({"request":"devices","match":[]})", "devices"},
      {R"({"request":"devices","match":["02:00:00:00:00:a1","Alice"]})",
       "devices [02:00:00:00:00:a1] [Alice]"},
      {R"({"request":"devices","match":["a\"b","\u00e9\n",""]})", "devices [a\"b] [\xc3\xa9\n] []"},
      {R"({"match":["x"],"request":"devices"})", "devices [x]"},
      {"", noObject},
      {"status", noObject},
      {"[\"status\"]", noObject},
      {"\"status\"", noObject},
      {"5", noObject},
      {"null", noObject},
      // The reader takes the first value as far as it goes and looks no
      // further: an object cut short, or text after it, still reads.
      {R"({"request":"status")", "status"},
      {R"({"request":"status"} trailing)", "status"},
      {std::string("{\"request\":\"status\"}\0", 21), "status"},
      {"{}", noName},
      {R"({"request":5})", noName},
      {R"({"request":null})", noName},
      {R"({"request":["status"]})", noName},
      {R"({"Request":"status"})", noName},
      {R"({"request":"Status"})", "bad: unknown request"},
      {R"({"request":"reboot"})", "bad: unknown request"},
      {R"({"request":""})", "bad: unknown request"},
      {R"({"request":"devices","match":"bob"})", noList},
      {R"({"request":"devices","match":{"0":"bob"}})", noList},
      {R"({"request":"devices","match":[1,2]})", noList},
      {R"({"request":"devices","match":["bob",null]})", noList},
      {R"({"request":"devices","match":["bob",["alice"]]})", noList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(described(parseControlRequest(c.line)), c.expected);
  }
}

TEST(ControlRequestTest, ControlBytesAndBrokenUtf8AreNoRequest) {
  // The first text is given its length because a string made from the bare literal would end at
  // the NUL.
  for (const std::string& line : {std::string("{\"request\":\"st\0\x01tus\"}", 20),
                                  std::string("{\"request\":\"\xff\xfe\"}")}) {
    SCOPED_TRACE(line);
    // Only the kind of result is checked, so the parser may choose which reason it gives.
    EXPECT_TRUE(std::holds_alternative<BadRequest>(parseControlRequest(line)));
  }
}

TEST(ControlRequestTest, TheErrorAnswerIsOneJsonObjectWithTheReasonEscaped) {
  struct Case {
    std::string why;
    std::string expected;
  };
  // Inside the raw strings \n is a backslash and an n: a line break in the reason must leave as an
  // escape, or it would split an answer that is sent as one line.
  const std::vector<Case> cases{
      {"unknown request", R"({"error":"unknown request"})"},
      {"", R"({"error":""})"},
      {"a \"quoted\" \\ reason", R"({"error":"a \"quoted\" \\ reason"})"},
      {"two\nlines", R"({"error":"two\nlines"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(errorAnswer(c.why), c.expected);
  }
}

}  // namespace
}  // namespace nas
