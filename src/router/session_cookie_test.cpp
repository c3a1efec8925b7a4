/*
 * Runs sessKeyFromHeaders over a table of header lists and compares the key it picks, covering
 * header and cookie name matching, trimming, quotes, refused bytes and repeated cookies.
 */
#include "router/session_cookie.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

// In "last wins", "first" is stored, "other=x" is skipped by name, and "second" replaces it
// because the header name matches in either case. The control byte literal is split because "b"
// and "c" are hex digits and would extend the \x01 escape.
TEST(SessionCookieTest, SessKeyCookieRules) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    // nullopt means that no cookie was accepted; "" means that one was accepted with an empty
    // value.
    std::optional<std::string> key;
  } cases[] = {
      {"plain", {{"Set-Cookie", "sess_key=abc123; path=/"}}, "abc123"},
      {"last wins",
       {{"Set-Cookie", "sess_key=first"},
        {"Set-Cookie", "other=x"},
        {"set-cookie", "sess_key=second"}},
       "second"},
      {"name is case-sensitive", {{"Set-Cookie", "SESS_KEY=abc"}}, std::nullopt},
      {"quotes removed once", {{"Set-Cookie", "sess_key=\"abc\"; HttpOnly"}}, "abc"},
      {"inner quote rejected", {{"Set-Cookie", "sess_key=a\"bc"}}, std::nullopt},
      {"backslash rejected", {{"Set-Cookie", "sess_key=a\\bc"}}, std::nullopt},
      {"control byte rejected",
       {{"Set-Cookie",
         "sess_key=a\x01"
         "bc"}},
       std::nullopt},
      {"non-ASCII rejected", {{"Set-Cookie", "sess_key=\xc3\xa9"}}, std::nullopt},
      {"space inside kept", {{"Set-Cookie", "sess_key=a b"}}, "a b"},
      {"space around the pair and the name trimmed, after = kept",
       {{"Set-Cookie", "  sess_key = abc ;path=/"}},
       " abc"},
      {"invalid value keeps the earlier key",
       {{"Set-Cookie", "sess_key=good"}, {"Set-Cookie", "sess_key=b\\ad"}},
       "good"},
      {"no equals sign", {{"Set-Cookie", "sess_key"}}, std::nullopt},
      {"other header ignored", {{"Cookie", "sess_key=abc"}}, std::nullopt},
      {"empty value taken", {{"Set-Cookie", "sess_key=abc"}, {"Set-Cookie", "sess_key="}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sessKeyFromHeaders(c.headers), c.key) << c.name;
}

}  // namespace
}  // namespace nas
