/*
 * Runs listDevices against an agent holding three stored devices and compares the joined pieces
 * with JSON put together by hand. The countdown is masked for the full comparison and checked by
 * range in a test of its own. Another test has the sink refuse a piece, to see the listing stop.
 */
#include "ctl/device_listing.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ctl/wall_time_text.h"
#include "devices/expiry.h"
#include "tests/support/answer_fixtures.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class DeviceListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first two names differ only in letter case, so one name pick can show two devices. The
    // third has quotes in its name, which the answer has to escape.
    testing::storeDevice(agent_, "02:00:00:00:00:a1", "Alice", true, true, "10.0.0.1", expires_);
    testing::storeDevice(agent_, "02:00:00:00:00:a2", "alice", false, true, "", expires_);
    testing::storeDevice(agent_, "02:00:00:00:00:b1", "bob \"the\" builder", true, false,
                         "10.0.0.2", expires_);
  }

  // The answer to `picks`, its seconds left (which count down while the
  // test runs) as S.
  std::string listing(const std::vector<std::string>& picks) {
    // The sink appends each piece, so the comparison does not depend on where the listing cuts.
    std::string answer;
    EXPECT_EQ(listDevices(agent_.table, picks,
                          [&](std::string_view piece) {
                            answer.append(piece);
                            return true;
                          }),
              Listing::kWritten);
    // Only digits are replaced: a null would stay in the text and fail the comparison.
    return std::regex_replace(answer, std::regex("\"seconds_left\":[0-9]+"), "\"seconds_left\":S");
  }

  // One device as the answer shows it.
  std::string row(const char* mac, const char* name, bool online, bool auth, const char* ip) {
    // The expected time goes through the same text form and parser as the stored expiry, so
    // whatever that form leaves out, such as parts of a second, is missing on both sides.
    const std::string expires =
        localTimeText(Clock::from_time_t(*parseExpiryUnix(testing::expiryText(expires_))));
    return std::string("{\"mac\":\"") + mac + "\",\"name\":\"" + name +
           "\",\"online\":" + (online ? "true" : "false") +
           ",\"auth\":" + (auth ? "true" : "false") + ",\"ip\":\"" + ip + "\",\"expires\":\"" +
           expires + "\",\"seconds_left\":S}";
  }

  Agent agent_{Config{}};
  // Fixed once for each test, so the stored devices and the expected rows share one expiry.
  const Clock::time_point expires_ = Clock::now() + 2h;
};

TEST_F(DeviceListingTest, PicksByMacOrFoldedNameAndSaysWhichShowedNothing) {
  const std::string a1 = row("02:00:00:00:00:a1", "Alice", true, true, "10.0.0.1");
  const std::string a2 = row("02:00:00:00:00:a2", "alice", false, true, "");
  const std::string b1 =
      row("02:00:00:00:00:b1", "bob \\\"the\\\" builder", true, false, "10.0.0.2");
  struct Case {
    std::vector<std::string> picks;
    std::string expected;
  };
  // No picks show all devices, and the expected text relies on the table visiting a1, a2, b1 in
  // that order. "carol" given twice is reported twice, while two picks that hit the same device
  // show it once and leave nothing unmatched.
  const std::vector<Case> cases{
      {{}, "{\"devices\":[" + a1 + "," + a2 + "," + b1 + "],\"unmatched\":[]}"},
      {{"02:00:00:00:00:b1"}, "{\"devices\":[" + b1 + "],\"unmatched\":[]}"},
      {{"ALICE"}, "{\"devices\":[" + a1 + "," + a2 + "],\"unmatched\":[]}"},
      // A MAC is compared byte for byte.
      {{"02:00:00:00:00:B1"}, "{\"devices\":[],\"unmatched\":[\"02:00:00:00:00:B1\"]}"},
      {{"carol", "02:00:00:00:00:a2", "carol"},
       "{\"devices\":[" + a2 + "],\"unmatched\":[\"carol\",\"carol\"]}"},
      {{"bob \"the\" builder", "02:00:00:00:00:b1"}, "{\"devices\":[" + b1 + "],\"unmatched\":[]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.picks));
    EXPECT_EQ(listing(c.picks), c.expected);
  }
}

TEST_F(DeviceListingTest, SecondsLeftCountToTheExpiryAndNoPasswordIsShown) {
  std::string answer;
  ASSERT_EQ(listDevices(agent_.table, {"02:00:00:00:00:a1"},
                        [&](std::string_view piece) {
                          answer.append(piece);
                          return true;
                        }),
            Listing::kWritten);
  // This finds a shown password only if the one storeDevice sets contains "pw-", so the two have
  // to stay in step.
  EXPECT_EQ(answer.find("pw-"), std::string::npos);
  std::smatch left;
  ASSERT_TRUE(std::regex_search(answer, left, std::regex("\"seconds_left\":([0-9]+)")));
  // Two hours are 7200 seconds, so 7140 to 7200 pass: the minute below allows for a slow run, and
  // more than 7200 would mean the count starts from the wrong moment.
  EXPECT_GE(std::stoll(left[1]), 2 * 3600 - 60);
  EXPECT_LE(std::stoll(left[1]), 2 * 3600);
}

TEST_F(DeviceListingTest, AReaderThatWentAwayStopsTheListing) {
  int pieces = 0;
  EXPECT_EQ(listDevices(agent_.table, {},
                        [&](std::string_view) {
                          ++pieces;
                          return false;
                        }),
            Listing::kReaderGone);
  // Three devices come nowhere near 64 KiB, so the one piece is the closing one: a refusal there
  // must also give kReaderGone and not kWritten.
  EXPECT_EQ(pieces, 1);
}

}  // namespace
}  // namespace nas
