/*
 * Takes PendingKicks through the life of a kick with a clock moved by hand and list bodies built
 * as JSON text, then checks its figures, counters and stderr lines. The fixture's now_ feeds both
 * clocks, and kickAndEnd() moves it on by one second, so a list asked for at now_ comes after each
 * kick ended that way. The ages in the expected lines are sums of these seconds and of the hours
 * the tests add.
 */
#include "router/pending_kicks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nas {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A clock the test moves by hand.
class PendingKicksTest : public ::testing::Test {
 protected:
  PendingKicks::Options options(std::size_t most = kMostPendingKicks) {
    PendingKicks::Options options;
    options.most = most;
    // Reads now_ when called, so a PendingKicks already made sees each later move of the clock.
    options.now = [this] { return now_; };
    // The wall clock shows the same distance from its epoch, which makes an entry's since follow
    // now_; the cast is there as the two clocks may tick in different units.
    options.wallNow = [this] {
      return PendingKicks::WallClock::time_point(
          std::chrono::duration_cast<PendingKicks::WallClock::duration>(now_.time_since_epoch()));
    };
    return options;
  }

  static KickResult failed(const std::string& why) {
    return {KickResult::Outcome::kFailed, why, 0};
  }
  static KickResult kicked() { return {KickResult::Outcome::kKicked, "", 1}; }

  // A list body whose rows carry these MACs.
  static std::string listOf(const std::vector<std::string>& macs) {
    // Nothing is escaped, so a text with a quote or a backslash would break the body.
    std::string rows;
    for (const std::string& mac : macs)
      rows += (rows.empty() ? "" : ",") + std::string(R"({"id":1,"mac":")") + mac + R"("})";
    return R"({"Result":30000,"Data":{"data":[)" + rows + "]}}";
  }

  void kickAndEnd(PendingKicks& kicks, const std::string& mac, const KickResult& result) {
    kicks.started(mac);
    kicks.ended(mac, alice_, result);
    // judge() wants lastTry strictly before the list's time, so without this step a list asked for
    // at now_ would not judge the kick.
    now_ += 1s;
  }

  static std::vector<std::string> macsOf(const std::vector<PendingKicks::Kick>& kicks) {
    std::vector<std::string> macs;
    for (const auto& kick : kicks) macs.push_back(kick.mac);
    return macs;
  }

  template <typename Run>
  std::string stderrOf(Run&& run) {
    ::testing::internal::CaptureStderr();
    // gtest captures stderr once at a time, so run() must not call stderrOf() itself.
    run();
    return ::testing::internal::GetCapturedStderr();
  }

  const PendingKicks::ClientName alice_ = std::make_shared<const std::string>("alice");
  AgentStats stats_;
  PendingKicks::Clock::time_point now_ = PendingKicks::Clock::time_point(1000h);
};

TEST_F(PendingKicksTest, TheFirstListAfterAKickJudgesIt) {
  PendingKicks kicks(stats_, options());
  kickAndEnd(kicks, "AA:00:00:00:00:01", kicked());
  kickAndEnd(kicks, "AA:00:00:00:00:02", kicked());
  kickAndEnd(kicks, "AA:00:00:00:00:03", failed("session search failed (x)"));
  EXPECT_EQ(kicks.figures().awaiting, 2u);
  EXPECT_EQ(kicks.figures().pending, 1u);

  // A list asked for before the kicks ended judges nothing.
  EXPECT_THAT(kicks.judge(listOf({}), now_ - 10s), IsEmpty());
  EXPECT_EQ(kicks.figures().awaiting, 2u);

  // The router writes a2 its own way: still listed.
  std::vector<PendingKicks::Kick> again =
      kicks.judge(listOf({"aa-00-00-00-00-02", "AA:00:00:00:00:03"}), now_);
  EXPECT_THAT(macsOf(again), ElementsAre("AA:00:00:00:00:02", "AA:00:00:00:00:03"));
  // The first MAC is missing from the list and so confirmed. Of the two listed, only the second
  // had been answered as kicked; the third had failed and is not counted as still listed.
  EXPECT_EQ(read(stats_.kicksConfirmed), 1u);
  EXPECT_EQ(read(stats_.kicksStillListed), 1u);
  // Claimed: a second list does not hand them out again while in flight.
  now_ += 1s;
  EXPECT_THAT(kicks.judge(listOf({"AA:00:00:00:00:02"}), now_), IsEmpty());
  std::vector<PendingKicks::Entry> pending = kicks.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].reason, "the router still lists its session after the kick");
  // A claimed MAC keeps its record, and its tries stay at 1 until the new kick ends.
  EXPECT_EQ(pending[0].tries, 1u);
  // No started() here: judge() has already opened both flights.
  for (const auto& kick : again) kicks.ended(kick.mac, kick.client, kicked());
  now_ += 1s;
  EXPECT_THAT(kicks.judge(listOf({}), now_), IsEmpty());
  EXPECT_FALSE(kicks.hasWork());
  EXPECT_EQ(read(stats_.kicksConfirmed), 3u);
}

TEST_F(PendingKicksTest, AuthorisedAgainLeavesTheSetAndAKickInFlightLeavesNothing) {
  PendingKicks kicks(stats_, options());
  kickAndEnd(kicks, "AA:00:00:00:00:01", failed("x"));
  kickAndEnd(kicks, "AA:00:00:00:00:02", kicked());
  // Other spellings than the kicks used, yet the same 48 bits.
  kicks.authorisedAgain(std::vector<std::string_view>{"aa:00:00:00:00:01", "AA0000000002"});
  EXPECT_FALSE(kicks.hasWork());

  kicks.started("AA:00:00:00:00:03");
  // Between start and end there is no record to erase; the flag on the flight makes the failure
  // that follows leave nothing.
  kicks.authorisedAgain("AA:00:00:00:00:03");
  kicks.ended("AA:00:00:00:00:03", alice_, failed("x"));
  EXPECT_FALSE(kicks.hasWork());

  kicks.notStarted("x1", alice_, "not started");
  EXPECT_EQ(kicks.figures().pending, 1u);
  kicks.authorisedAgain("X1");  // not whole: byte for byte
  EXPECT_EQ(kicks.figures().pending, 1u);
  kicks.authorisedAgain("x1");
  EXPECT_FALSE(kicks.hasWork());
}

TEST_F(PendingKicksTest, ASyncsBatchAsksForEachMacAsKicked) {
  PendingKicks kicks(stats_, options());
  kicks.authorisedAgainWhere([](std::string_view) -> bool {
    ADD_FAILURE() << "asked while nothing is pending";
    return false;
  });
  kickAndEnd(kicks, "AA:00:00:00:00:01", failed("x"));
  kickAndEnd(kicks, "AA:00:00:00:00:02", kicked());
  kickAndEnd(kicks, "AA:00:00:00:00:03", failed("y"));
  // In flight only, with no record, and still asked about below.
  kicks.started("AA:00:00:00:00:04");
  std::vector<std::string> asked;
  kicks.authorisedAgainWhere([&](std::string_view mac) {
    asked.emplace_back(mac);
    return mac == "AA:00:00:00:00:02" || mac == "AA:00:00:00:00:03" || mac == "AA:00:00:00:00:04";
  });
  std::sort(asked.begin(), asked.end());
  EXPECT_THAT(asked, ElementsAre("AA:00:00:00:00:01", "AA:00:00:00:00:02", "AA:00:00:00:00:03",
                                 "AA:00:00:00:00:04"));
  std::vector<PendingKicks::Entry> pending = kicks.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].mac, "AA:00:00:00:00:01");
  EXPECT_EQ(kicks.figures().awaiting, 0u);
  // The kick in flight leaves nothing behind.
  kicks.ended("AA:00:00:00:00:04", alice_, failed("z"));
  EXPECT_EQ(kicks.pending().size(), 1u);
}

TEST_F(PendingKicksTest, AMacThatCannotBeSearchedIsNotKept) {
  PendingKicks kicks(stats_, options());
  kickAndEnd(kicks, "00:03", {KickResult::Outcome::kNotSearched, "", 0});
  EXPECT_FALSE(kicks.hasWork());
}

TEST_F(PendingKicksTest, BeyondTheBoundTheOldestIsDropped) {
  PendingKicks kicks(stats_, options(2));
  std::string written = stderrOf([&] {
    kickAndEnd(kicks, "AA:00:00:00:00:01", failed("x"));
    kickAndEnd(kicks, "AA:00:00:00:00:02", failed("y"));
    kickAndEnd(kicks, "AA:00:00:00:00:03", failed("z"));
  });
  // Records are filed at 0, 1 and 2 s; the third filing finds two kept and drops the first, then 2
  // s old.
  EXPECT_EQ(written,
            "pending kick of MAC AA:00:00:00:00:01 (client alice) dropped: more than 2 kicks "
            "pending; it was pending (x) for 2 s\n");
  std::vector<PendingKicks::Entry> pending = kicks.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].mac, "AA:00:00:00:00:02");
  EXPECT_EQ(read(stats_.kicksGivenUp), 1u);
}

TEST_F(PendingKicksTest, StillPendingAfterADayIsGivenUp) {
  PendingKicks kicks(stats_, options());
  kickAndEnd(kicks, "AA:00:00:00:00:01", failed("session search failed (dead)"));
  now_ += 12h;
  kickAndEnd(kicks, "AA:00:00:00:00:02", failed("y"));
  now_ += 12h;
  // The first MAC was filed at 0 and the second at 12 h 1 s; at 24 h 2 s only the first has
  // reached the limit of 24 h.
  std::string written = stderrOf([&] { kicks.giveUpOld(); });
  EXPECT_EQ(written,
            "pending kick of MAC AA:00:00:00:00:01 (client alice) given up after 1 d 2 s and 1 "
            "tries: session search failed (dead); end its session at the router by hand if it "
            "has one\n");
  EXPECT_EQ(kicks.pending().size(), 1u);
  EXPECT_EQ(read(stats_.kicksGivenUp), 1u);
  // Tries again do not make it younger.
  kickAndEnd(kicks, "AA:00:00:00:00:02", failed("y"));
  now_ += 12h;
  // Now 36 h 3 s, so the second is 24 h 2 s old. judge() gives up old records before it reads the
  // list, so being listed does not save it.
  written = stderrOf([&] { kicks.judge(listOf({"AA:00:00:00:00:02"}), now_); });
  EXPECT_THAT(written, HasSubstr("AA:00:00:00:00:02 (client alice) given up after 1 d"));
  EXPECT_FALSE(kicks.hasWork());
}

TEST_F(PendingKicksTest, FiguresAndTheListShowThePendingOldestFirst) {
  PendingKicks kicks(stats_, options());
  EXPECT_FALSE(kicks.figures().oldestPendingSince);
  kickAndEnd(kicks, "AA:00:00:00:00:02", kicked());
  kickAndEnd(kicks, "AA:00:00:00:00:05", failed("first"));
  kicks.notStarted("AA:00:00:00:00:01", std::make_shared<const std::string>("bob"), "not started");
  PendingKicks::Figures figures = kicks.figures();
  EXPECT_EQ(figures.pending, 2u);
  EXPECT_EQ(figures.awaiting, 1u);
  ASSERT_TRUE(figures.oldestPendingSince);
  std::vector<PendingKicks::Entry> pending = kicks.pending();
  ASSERT_EQ(pending.size(), 2u);
  // Ordered by filing, not by address: 05 came before 01. The MAC filed first, 02, awaits a list
  // and is left out.
  EXPECT_EQ(pending[0].mac, "AA:00:00:00:00:05");
  EXPECT_EQ(pending[0].reason, "first");
  EXPECT_EQ(*figures.oldestPendingSince, pending[0].since);
  EXPECT_EQ(pending[1].client, "bob");
  // notStarted() files a record without counting a try.
  EXPECT_EQ(pending[1].tries, 0u);
}

}  // namespace
}  // namespace nas
