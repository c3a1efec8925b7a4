/*
 * Checks the two ends of the router login as pure functions, with no HTTP exchange: the JSON body
 * built from the configured user, password and prefix, and the session key read back from the
 * answer's headers. Each table row carries its input and the exact expected result.
 */
#include "router/router_session.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

// The prefix goes before the password in "pass" only; "passwd" is the MD5 of the password alone.
// Bodies are compared as whole strings, so member order and JSON escaping count too.
TEST(RouterSessionTest, LoginBodyEncodesThePassword) {
  struct Case {
    std::string username, password, prefix, body;
  } cases[] = {
      {"admin", "", "lgnp_07",
       R"({"pass":"bGducF8wNw==","passwd":"d41d8cd98f00b204e9800998ecf8427e",)"
       R"("remember_password":"","username":"admin"})"},
      {"admin", "abc", "lgnp_07",
       R"({"pass":"bGducF8wN2FiYw==","passwd":"900150983cd24fb0d6963f7d28e17f72",)"
       R"("remember_password":"","username":"admin"})"},
      // quotes and non-ASCII go through Base64 and MD5 as bytes; the user
      // name is escaped as JSON text
      {"ad\"min<", "p\"\xc3\xa9", "abcd_12",
       R"({"pass":"YWJjZF8xMnAiw6k=","passwd":"9dae316acf661552015921e9eafc5a52",)"
       R"("remember_password":"","username":"ad\"min\u003c"})"},
  };
  for (const Case& c : cases) {
    Config config;
    config.nas_http_username = c.username;
    config.nas_http_password = c.password;
    config.login_prefix = c.prefix;
    EXPECT_EQ(loginBody(config), c.body);
  }
}

// The digest of "admin" contains the byte 0e, so dropping a leading zero would fail here, as
// upper-case digits would.
TEST(RouterSessionTest, Md5ValueIsLowerCaseHex) {
  EXPECT_EQ(md5Value("admin"), "21232f297a57a5a743894a0e4a801fc3");
  EXPECT_EQ(md5Value(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// For "  sess_key = abc ;path=/" the line is trimmed and cut at the semicolon, giving "sess_key =
// abc". The split at the equals sign trims the name but not the value, hence " abc".
TEST(RouterSessionTest, SessKeyCookieRules) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::optional<std::string> key;
  } cases[] = {
      {"plain", {{"Set-Cookie", "sess_key=abc123; path=/"}}, "abc123"},
      {"last wins",
       {{"Set-Cookie", "sess_key=first"}, {"Set-Cookie", "other=x"}, {"set-cookie", "sess_key=second"}},
       "second"},
      {"name is case-sensitive", {{"Set-Cookie", "SESS_KEY=abc"}}, std::nullopt},
      {"quotes removed once", {{"Set-Cookie", "sess_key=\"abc\"; HttpOnly"}}, "abc"},
      {"inner quote rejected", {{"Set-Cookie", "sess_key=a\"bc"}}, std::nullopt},
      {"backslash rejected", {{"Set-Cookie", "sess_key=a\\bc"}}, std::nullopt},
      {"control byte rejected", {{"Set-Cookie", "sess_key=a\x01" "bc"}}, std::nullopt},
      {"non-ASCII rejected", {{"Set-Cookie", "sess_key=\xc3\xa9"}}, std::nullopt},
      {"space inside kept", {{"Set-Cookie", "sess_key=a b"}}, "a b"},
      {"space around the pair and the name trimmed, after = kept",
       {{"Set-Cookie", "  sess_key = abc ;path=/"}},
       " abc"},
      {"invalid value keeps the earlier key",
       {{"Set-Cookie", "sess_key=good"}, {"Set-Cookie", "sess_key=b\\ad"}}, "good"},
      {"no equals sign", {{"Set-Cookie", "sess_key"}}, std::nullopt},
      {"other header ignored", {{"Cookie", "sess_key=abc"}}, std::nullopt},
      {"empty value taken", {{"Set-Cookie", "sess_key=abc"}, {"Set-Cookie", "sess_key="}}, ""},
  };
  // The loop goes on after a mismatch, so the row's name is what tells which rule broke.
  for (const Case& c : cases) EXPECT_EQ(sessKeyFromHeaders(c.headers), c.key) << c.name;
}

}  // namespace
}  // namespace nas
