/*
 * Checks the stored JSON form in both directions: the exact text written, that reading it back
 * gives an equal device, and how hand-written members are matched to fields. The looping tests
 * trace the JSON of the current case, so a failure shows its input.
 */
#include "devices/stored_device.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(DeviceStoredForm, WritesFieldsInOrderWithTheWritersEscapes) {
  Device device{.Auth = true,
                .Online = false,
                .Name = "a\"b<c>&",
                .IP = "",
                .Mac = "AA:BB",
                .Password = "p\\w\n",
                .ExpiredAt = "2030-01-01 00:00:00"};
  EXPECT_EQ(toStoredJson(device),
            R"({"Auth":true,"Online":false,"Name":"a\"b\u003cc\u003e\u0026","IP":"",)"
            R"("Mac":"AA:BB","Password":"p\\w\n","ExpiredAt":"2030-01-01 00:00:00"})");
  EXPECT_EQ(
      toStoredJson(Device{}),
      R"({"Auth":false,"Online":false,"Name":"","IP":"","Mac":"","Password":"","ExpiredAt":""})");
}

// The last device carries the hard cases: UTF-8 bytes, a tab, a quote, both slashes and control
// bytes. Its password's length of 5 counts n, u, l, 0x01 and 0x1f.
TEST(DeviceStoredForm, RoundTripKeepsEveryField) {
  const Device devices[] = {
      {},
      {.Auth = true,
       .Online = true,
       .Name = "alice",
       .IP = "10.0.0.7",
       .Mac = "a4:5e:60:00:00:01",
       .Password = "s3cr3t",
       .ExpiredAt = "2030-06-01 12:00:00"},
      {.Auth = false,
       .Online = true,
       .Name = "\xe7\x8e\x8b \t\"\\/",
       .IP = "::1",
       .Mac = "A4-5E-60",
       .Password = std::string("nul\x01\x1f", 5),
       .ExpiredAt = "x"},
  };
  for (const Device& device : devices) {
    SCOPED_TRACE(toStoredJson(device));
    EXPECT_EQ(fromStoredJson(toStoredJson(device)), device);
  }
}

// The expected device names only the fields that differ from a default one, so the comparison also
// catches a field set by mistake.
struct ReadCase {
  const char* json;
  Device expected;
};

TEST(DeviceStoredForm, MatchesMembersExactlyElseIgnoringCase) {
  const ReadCase cases[] = {
      {R"({"auth":true,"ONLINE":true,"name":"n","ip":"1.2.3.4","MAC":"m","password":"p",)"
       R"("expiredat":"e","Other":"ignored"})",
       {.Auth = true,
        .Online = true,
        .Name = "n",
        .IP = "1.2.3.4",
        .Mac = "m",
        .Password = "p",
        .ExpiredAt = "e"}},
      // an exact name wins over a caseless one, wherever each stands
      {R"({"name":"caseless","Name":"exact"})", {.Name = "exact"}},
      {R"({"Name":"exact","NAME":"caseless"})", {.Name = "exact"}},
      // among caseless ones, the first
      {R"({"NAME":"first","name":"second"})", {.Name = "first"}},
      // escaped member names are matched by what they spell
      {R"({"N\u0061me":"escaped"})", {.Name = "escaped"}},
      // booleans only from true and false
      {R"({"Auth":"true","Online":1})", {}},
      {R"({"Auth":false,"Online":true})", {.Online = true}},
      // not a name differing in case only
      {R"({"Names":"x","I P":"y","Mac ":"z"})", {}},
      {"", {}},
      {"[1,2]", {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.json);
    // Empty input and a top-level array must give a default device too, without throwing.
    EXPECT_EQ(fromStoredJson(c.json), c.expected);
  }
}

}  // namespace
}  // namespace nas
