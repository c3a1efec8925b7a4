/*
 * Table-driven tests of the two host predicates, calling each with literal text. The checks are
 * EXPECTs, so a failing row does not hide the rows after it.
 */
#include "platform/no_proxy.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(NoProxyTest, MatchesHostsAndSubDomains) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  } cases[] = {
      {"", "router.example", false},
      {"*", "anything.example", true},
      {"router.example", "router.example", true},
      {"router.example", "ROUTER.Example", true},
      {"router.example", "a.router.example", true},
      {".router.example", "a.router.example", true},
      {".router.example", "router.example", true},
      {"router.example", "xrouter.example", false},
      {"a.example, router.example:8080 ", "router.example", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.12", false},
      {"[::1]", "::1", true},
      {"example", "router.example", true},
      {"other.example", "router.example", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.matches) << c.list << " / " << c.host;
}

TEST(NoProxyTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.1.2.3", "::1",
                           "[::1]", "::ffff:127.0.0.1", "[::FFFF:127.9.8.7]", "::ffff:7f00:1"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"10.0.0.1", "localhost.example", "128.0.0.1", "::2", "router",
                           "::ffff:10.0.0.1", "::127.0.0.1", "::fffe:127.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace nas
