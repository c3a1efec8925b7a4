/*
 * Drives RevokedMacs through a small fixture: sessions are lost by sync, event or expiry, some are
 * authorised again, and looked() then shows how the remaining MACs are classed. Time comes from a
 * variable that the tests move by hand, and in the fixture the report and brake lines land in a
 * vector, so nothing waits on a real clock or reads standard error. State builds up across the
 * calls of a test, so their order matters: a MAC is revoked or held first, then looked up, then
 * released. The brake tests feed in table sizes on both sides of its limits and check that held
 * drops become revocations only after a later sync agrees.
 */
#include "router/revoked_macs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace nas {
namespace {

// Makes `count` distinct MACs from consecutive numbers, the number filling the last two bytes: 0
// ends in 00:00, 29 in 00:1d, 256 in 01:00. Zero-padded hex keeps numeric order equal to byte
// order, which the lostOfClient test relies on. Numbers above 65535 would repeat earlier MACs.
std::vector<std::string> macsFrom(int first, int count) {
  std::vector<std::string> macs;
  for (int i = first; i < first + count; ++i) {
    // 17 characters of address and the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    macs.emplace_back(text);
  }
  return macs;
}

// The lambdas capture `this`, so a Fixture must stay where it was built. `stats` is declared
// before `revoked` and so outlives it, as RevokedMacs keeps a reference to it.
struct Fixture {
  explicit Fixture(ReconcileMode mode, std::size_t maxKicks = kDefaultReconcileMaxKicks) {
    RevokedMacs::Options options;
    options.mode = mode;
    options.maxKicks = maxKicks;
    options.now = [this] { return now; };
    options.line = [this](const std::string& line) { lines.push_back(line); };
    revoked = std::make_unique<RevokedMacs>(stats, std::move(options));
  }
  // Reports a list that lacks only `dropped`: 1 dropped of 100 gives 99 listed. `dropped` must not
  // be longer than `heldBefore`, or the unsigned subtraction wraps round to a huge list.
  // `storedAgain` answers the stillHeld question and is compared as plain text, so it must be
  // spelt as the MAC was first given.
  void sync(const std::vector<std::string>& dropped, std::size_t heldBefore,
            const std::vector<std::string>& storedAgain = {}) {
    revoked->synced(dropped, heldBefore, heldBefore - dropped.size(), [&](std::string_view mac) {
      for (const std::string& again : storedAgain)
        if (again == mac) return true;
      return false;
    });
  }
  AgentStats stats;
  RevokedMacs::Clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;
  std::unique_ptr<RevokedMacs> revoked;
};

TEST(RevokedMacsTest, SessionsAreCountedByCauseAndOnlyRevokedOnesAreKicked) {
  for (ReconcileMode mode : {ReconcileMode::kOff, ReconcileMode::kReport, ReconcileMode::kKick}) {
    Fixture f(mode);
    // One drop of 100 stays below the brake, so it is revoked at once. The helper passes no
    // clients, hence the empty name expected for this MAC further down.
    f.sync({"02:00:00:00:00:01"}, 100);
    f.revoked->revoked("02:00:00:00:00:02", RevokedBy::kEvent, "bob");
    f.revoked->revoked("02:00:00:00:00:03", RevokedBy::kExpiry, "carol");
    // The router writes MACs its own way: the same addresses all the same.
    const RevokedMacs::Look look = f.revoked->looked(
        {"02-00-00-00-00-01", "02:00:00:00:00:02", "020000000003", "02:00:00:00:00:09"});
    EXPECT_EQ(look.counts, (RevokedMacs::Counts{
                               .bySync = 1, .byEvent = 1, .byExpiry = 1, .unknown = 1, .held = 0}));
    // Checked before the modes part ways: the figures reach the stats even when the mode is off.
    EXPECT_EQ(f.stats.routerSessionsRevoked.load(), 3u);
    EXPECT_EQ(f.stats.routerSessionsUnknown.load(), 1u);
    if (mode == ReconcileMode::kKick) {
      EXPECT_EQ(look.toKick, (std::vector<std::string>{"02-00-00-00-00-01", "02:00:00:00:00:02",
                                                       "020000000003"}));
      // Each beside its client, where the revocation named one.
      EXPECT_EQ(look.toKickClients, (std::vector<std::string>{"", "bob", "carol"}));
    } else {
      EXPECT_TRUE(look.toKick.empty());
    }
    // One line where the counts changed, none where they stayed; none when off.
    f.revoked->looked(
        {"02-00-00-00-00-01", "02:00:00:00:00:02", "020000000003", "02:00:00:00:00:09"});
    if (mode == ReconcileMode::kOff) {
      EXPECT_TRUE(f.lines.empty());
    } else {
      ASSERT_EQ(f.lines.size(), 1u);
      EXPECT_EQ(f.lines[0],
                "router sessions without a record: 3 revoked (1 by sync, 1 by event, 1 by "
                "expiry), 1 unknown, 0 held by the brake");
    }
  }
}

// Covers both ways back: the first MAC by a direct authorisedAgain(), the second by a sync whose
// stillHeld says it has a record. Both are then merely unknown, since their revocations were
// erased.
TEST(RevokedMacsTest, AMacAuthorisedAgainIsNoLongerRevoked) {
  Fixture f(ReconcileMode::kKick);
  f.sync({"02:00:00:00:00:01", "02:00:00:00:00:02"}, 100);
  f.revoked->authorisedAgain("02:00:00:00:00:01");
  // A later list that stores it again.
  f.sync({}, 100, {"02:00:00:00:00:02"});
  const RevokedMacs::Look look = f.revoked->looked({"02:00:00:00:00:01", "02:00:00:00:00:02"});
  EXPECT_EQ(look.counts.revoked(), 0u);
  EXPECT_EQ(look.counts.unknown, 2u);
  EXPECT_TRUE(look.toKick.empty());
}

// A client's name is held once for all of its MACs: it stays while any of
// them is kept, and comes back whole when a MAC of it is revoked again.
TEST(RevokedMacsTest, EachKickNamesItsClientWhileAnyOfItsMacsIsKept) {
  Fixture f(ReconcileMode::kKick);
  const std::vector<std::string> macs = macsFrom(0, 3);
  f.revoked->synced({macs[0], macs[1]}, 100, 98, [](std::string_view) { return false; },
                    std::nullopt, {"bob", "bob"});
  f.revoked->revoked(macs[2], RevokedBy::kExpiry, "carol");
  f.revoked->authorisedAgain(macs[0]);
  // macs[0] was authorised again and gives no kick, so bob appears once, for macs[1].
  EXPECT_EQ(f.revoked->looked(macs).toKickClients, (std::vector<std::string>{"bob", "carol"}));
  f.revoked->authorisedAgain(macs[1]);
  // By now no entry of bob's is left, so his name has to be stored anew. He still comes before
  // carol, although revoked after her, because kicks follow the order of the sessions passed in.
  f.revoked->revoked(macs[1], RevokedBy::kEvent, "bob");
  EXPECT_EQ(f.revoked->looked(macs).toKickClients, (std::vector<std::string>{"bob", "carol"}));
}

// What a client's later event still drops: its MACs lost to a sync (held
// by the brake or not) or to expiry, not those its own events dropped
// (pending kicks see to those), nor another client's.
TEST(RevokedMacsTest, TheMacsAClientLostOtherwiseThanByEvent) {
  Fixture f(ReconcileMode::kOff);
  EXPECT_TRUE(f.revoked->lostOfClient("bob").empty());
  const std::vector<std::string> macs = macsFrom(0, 30);
  // 25 of 30 dropped: held by the brake.
  f.revoked->synced(
      {macs.begin() + 5, macs.end()}, 30, 5, [](std::string_view) { return false; }, std::nullopt,
      std::vector<std::string_view>(25, "Bob"));
  // The brake works in off mode too: 25 drops reach the least number of 20, and 25 of 30 is about
  // 83 %.
  ASSERT_TRUE(f.revoked->holding());
  f.revoked->revoked(macs[0], RevokedBy::kExpiry, "bob");
  f.revoked->revoked(macs[1], RevokedBy::kEvent, "bob");
  f.revoked->revoked(macs[2], RevokedBy::kExpiry, "carol");
  // macs[0] was lost last yet is expected first, since the result is sorted by MAC and not by age.
  // macs[1] went to an event and macs[2] was carol's, so both are left out.
  std::vector<std::string> expected{macs[0]};
  expected.insert(expected.end(), macs.begin() + 5, macs.end());
  // Stored as "Bob" and "bob", asked for as "BOB": the letter case of a client's name makes no
  // difference.
  EXPECT_EQ(f.revoked->lostOfClient("BOB"), expected);
  EXPECT_EQ(f.revoked->lostOfClient("carol"), std::vector<std::string>{macs[2]});
  // The whole name must match; the start of one finds nothing.
  EXPECT_TRUE(f.revoked->lostOfClient("bo").empty());
}

// Both brake conditions must be met for a list that isn't empty: 19 of 20 is 95 % but too few
// devices, and 50 of 100 is enough devices but not more than the percentage allowed.
TEST(RevokedMacsTest, TheBrakeHoldsWhatALaterListLetsGo) {
  struct Case {
    const char* what;
    std::size_t heldBefore;
    std::size_t dropped;
    bool empty;  // the list held no device
    bool held;
  } cases[] = {
      {"an empty list", 30, 30, true, true},
      {"60 % dropped", 100, 60, false, true},
      {"5 % dropped", 100, 5, false, false},
      {"19 of 20 dropped (fewer than 20)", 20, 19, false, false},
      {"exactly half dropped", 100, 50, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(ReconcileMode::kKick);
    const std::vector<std::string> dropped = macsFrom(0, static_cast<int>(c.dropped));
    f.revoked->synced(dropped, c.heldBefore, c.empty ? 0 : c.heldBefore - c.dropped,
                      [](std::string_view) { return false; });
    RevokedMacs::Look look = f.revoked->looked(dropped);
    EXPECT_EQ(f.revoked->holding(), c.held);
    EXPECT_EQ(f.stats.reconcileHeld.load(), c.held ? 1u : 0u);
    EXPECT_EQ(look.counts.held, c.held ? c.dropped : 0);
    // Held MACs are never offered for kicking. The cap of 100 does not bite here, as the largest
    // case drops 60.
    EXPECT_EQ(look.toKick.size(), c.held ? 0 : std::min<std::size_t>(c.dropped, 100));
    if (!c.held) continue;
    ASSERT_FALSE(f.lines.empty());
    EXPECT_NE(f.lines.front().find("revocations held: " + std::to_string(c.dropped)),
              std::string::npos)
        << f.lines.front();
    // A list as short again is held again; one that agrees lets them go.
    f.revoked->synced({}, c.heldBefore - c.dropped, c.empty ? 0 : c.heldBefore - c.dropped,
                      [](std::string_view) { return false; });
    // For 60 of 100 the second sync goes from 40 records to 40 listed, drops nothing and so
    // releases the held ones. In the empty case it goes from 0 to 0, and an empty list still does
    // not count as agreement.
    EXPECT_EQ(f.revoked->holding(), c.empty);
    // The empty case needs a list with devices in it: 5 before, 5 listed, none dropped.
    if (c.empty) f.sync({}, 5);
    EXPECT_FALSE(f.revoked->holding());
    EXPECT_EQ(f.stats.reconcileHeld.load(), 0u);
    look = f.revoked->looked(dropped);
    // Once released, the drops count as revoked by sync and may be kicked.
    EXPECT_EQ(look.counts.bySync, c.dropped);
    EXPECT_EQ(look.toKick.size(), std::min<std::size_t>(c.dropped, 100));
  }
}

// 60 of 100 are held, then a full list brings them all back. The entries are erased, not turned
// into revocations, so the same sessions count as unknown.
TEST(RevokedMacsTest, AHeldMacListedAgainGoesBack) {
  Fixture f(ReconcileMode::kKick);
  const std::vector<std::string> dropped = macsFrom(0, 60);
  f.sync(dropped, 100);
  ASSERT_TRUE(f.revoked->holding());
  f.sync({}, 100, dropped);
  EXPECT_FALSE(f.revoked->holding());
  EXPECT_EQ(f.revoked->looked(dropped).counts.unknown, 60u);
}

// Three drops are far fewer than 20, and a list of 0 would be held anyway, so the text is checked
// as well: it must give the answer's code as the reason.
TEST(RevokedMacsTest, AnAnswerWithoutAListHoldsItsDrops) {
  Fixture f(ReconcileMode::kReport);
  f.revoked->synced(
      macsFrom(0, 3), 3, 0, [](std::string_view) { return false; }, 500);
  EXPECT_TRUE(f.revoked->holding());
  EXPECT_NE(f.revoked->heldText().find("answered with code 500"), std::string::npos);
}

// A skipped MAC still counts as revoked but takes no place under the cap: with macs[0] skipped and
// a cap of 3, macs[1] to macs[3] are chosen, and macs[4] and macs[5] are left out.
TEST(RevokedMacsTest, KicksPerCheckAreCappedAndPendingOnesSkipped) {
  Fixture f(ReconcileMode::kKick, 3);
  const std::vector<std::string> macs = macsFrom(0, 6);
  for (const std::string& mac : macs) f.revoked->revoked(mac, RevokedBy::kExpiry);
  const RevokedMacs::Look look =
      f.revoked->looked(macs, [&](std::string_view mac) { return mac == macs[0]; });
  EXPECT_EQ(look.counts.byExpiry, 6u);
  EXPECT_EQ(look.toKick, (std::vector<std::string>{macs[1], macs[2], macs[3]}));
}

// Builds its own options to get a limit of 4. All five MACs are revoked at the same moment, so the
// order of the calls decides which one is oldest.
TEST(RevokedMacsTest, KeptForAWeekAndBounded) {
  RevokedMacs::Options options;
  AgentStats stats;
  RevokedMacs::Clock::time_point now{std::chrono::hours(1)};
  options.now = [&] { return now; };
  options.most = 4;
  RevokedMacs revoked(stats, std::move(options));
  const std::vector<std::string> macs = macsFrom(0, 5);
  for (const std::string& mac : macs) revoked.revoked(mac, RevokedBy::kSync);
  // The oldest went for the fifth.
  EXPECT_EQ(revoked.looked(macs).counts.bySync, 4u);
  EXPECT_EQ(revoked.looked({macs[0]}).counts.unknown, 1u);
  // A minute short of the week all four remain. The next step reaches exactly seven days, and
  // there they are gone. The looks in between do not renew an entry's age.
  now += kKeepRevokedFor - std::chrono::minutes(1);
  EXPECT_EQ(revoked.looked(macs).counts.bySync, 4u);
  now += std::chrono::minutes(1);
  EXPECT_EQ(revoked.looked(macs).counts.unknown, 5u);
}

}  // namespace
}  // namespace nas
