/*
 * Compares whole login bodies and digests with fixed expected text, so a change in member order,
 * escaping or letter case fails as well as a wrong value.
 */
#include "router/login_body.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

// With "abc" the Base64 input is the ten bytes "lgnp_07abc", hence 16 characters ending in "==",
// while the digest covers "abc" alone.
TEST(LoginBodyTest, LoginBodyEncodesThePassword) {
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
  // Each case fills a fresh Config, so no setting carries over from the one before.
  for (const Case& c : cases) {
    Config config;
    config.nas_http_username = c.username;
    config.nas_http_password = c.password;
    config.login_prefix = c.prefix;
    EXPECT_EQ(loginBody(config), c.body);
  }
}

TEST(LoginBodyTest, Md5ValueIsLowerCaseHex) {
  EXPECT_EQ(md5Value("admin"), "21232f297a57a5a743894a0e4a801fc3");
  EXPECT_EQ(md5Value(""), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace nas
