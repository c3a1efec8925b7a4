/*
 * Compares the request bodies built by callBody() and the param functions with the exact text
 * expected, without any router or session.
 */
#include "router/router_call.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

// Whole strings are compared, so an added space or a member out of byte order fails; capitals sort
// before small letters, which puts "TYPE" ahead of "limit". The two authUsersParam() envelopes
// show the sorting filled in only when a keyword is given, and the kick with 0 shows that a zero
// id is still written.
TEST(RouterCallTest, EnvelopeBodiesAreCompactWithSortedParams) {
  struct Case {
    std::string body, expected;
  } cases[] = {
      {callBody("show", "monitor_lanip", onlineDevicesParam()),
       R"({"action":"show","func_name":"monitor_lanip","param":{"ORDER":"","ORDER_BY":"ip_addr_int",)"
       R"("TYPE":"data,total","limit":"0,100000","orderType":"IP"}})"},
      {callBody("show", "ppp_online", authUsersParam("")),
       R"({"action":"show","func_name":"ppp_online","param":{"FINDS":"username,name,ip_addr,mac,phone,comment",)"
       R"("KEYWORDS":"","ORDER":"","ORDER_BY":"","TYPE":"data,total","limit":"0,100000"}})"},
      {callBody("show", "ppp_online", authUsersParam("AA:BB:CC:DD:EE:FF")),
       R"({"action":"show","func_name":"ppp_online","param":{"FINDS":"username,name,ip_addr,mac,phone,comment",)"
       R"("KEYWORDS":"AA:BB:CC:DD:EE:FF","ORDER":"asc","ORDER_BY":"auth_time","TYPE":"data,total",)"
       R"("limit":"0,100000"}})"},
      {callBody("kick", "ppp_online", kickParam(57)),
       R"({"action":"kick","func_name":"ppp_online","param":{"id":57}})"},
      {callBody("kick", "ppp_online", kickParam(0)),
       R"({"action":"kick","func_name":"ppp_online","param":{"id":0}})"},
      // a MAC is written as JSON text, escapes and all
      {authUsersParam("a\"<b"),
       R"({"FINDS":"username,name,ip_addr,mac,phone,comment","KEYWORDS":"a\"\u003cb","ORDER":"asc",)"
       R"("ORDER_BY":"auth_time","TYPE":"data,total","limit":"0,100000"})"},
  };
  // EXPECT, not ASSERT, so one wrong body does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.body, c.expected);
}

}  // namespace
}  // namespace nas
