/*
 * Compares portalQuery's whole output with literal strings, so a changed field order or escape
 * fails without a portal.
 */
#include "check/portal_request.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(PortalRequestTest, QueryInByteOrderOfNamesAndFormEncoded) {
  Config config;
  config.portal_redirect_url = "https://www.example.com/ok page";
  // A space becomes +, so the password's own + must become %2B to stay distinct.
  EXPECT_EQ(portalQuery(config, "alice smith", "p&ss=w+rd", "192.168.1.20", "AA:BB:CC:DD:EE:01"),
            "fail=https%3A%2F%2Fwww.example.com%2Fok+page&passwd=p%26ss%3Dw%2Brd"
            "&success=https%3A%2F%2Fwww.example.com%2Fok+page&usrip=192.168.1.20"
            "&usrmac=AA%3ABB%3ACC%3ADD%3AEE%3A01&usrname=alice+smith");
  // Empty values keep their name and equals sign; non-ASCII names are escaped byte by byte.
  EXPECT_EQ(portalQuery(config, "\xe5\xbc\xa0", "", "", "m"),
            "fail=https%3A%2F%2Fwww.example.com%2Fok+page&passwd="
            "&success=https%3A%2F%2Fwww.example.com%2Fok+page&usrip=&usrmac=m&usrname=%E5%BC%A0");
}

}  // namespace
}  // namespace nas
