/*
 * Compares maskedPayloadText() results in full with the expected text, for objects, bare texts,
 * arrays and input that is not JSON. The calls need no handler object and keep no state, so the
 * cases can stand in any order.
 */
#include "cloud/event_handler.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(EventHandlerTest, ReceivedTextMasksEveryTopLevelPassword) {
  struct Case {
    std::string payload, shown;
  } cases[] = {
      {R"({"name":"alice","password":"s3cret","mac":["A"]})",
       R"({"name":"alice","password":"********","mac":["A"]})"},
      {R"(  {"password":"a","x":{"password":"inner"},"password":12345} trailing)",
       R"({"password":"********","x":{"password":"inner"},"password":"********"} trailing)"},
      {R"({"pass\u0077ord":"x"})", R"({"pass\u0077ord":"********"})"},
      {R"({"name":"bob"})", R"({"name":"bob"})"},
      {R"({"password":"")", R"({"password":"********")"},
      {"not json", ""},
      {R"("just text")", "just text"},
      {R"(["password","x"])", R"(["password","x"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedPayloadText(c.payload), c.shown) << c.payload;
}

// The mask has one fixed width, so values of 1 and 22 characters both give {"password":"********"}
// and not even the length shows.
TEST(EventHandlerTest, MaskRevealsNothingOfThePassword) {
  std::string shortOne = maskedPayloadText(R"({"password":"a"})");
  std::string longOne = maskedPayloadText(R"({"password":"a-much-longer-password"})");
  EXPECT_EQ(shortOne, longOne);
}

}  // namespace
}  // namespace nas
