/*
 * Checks the status answer against exact JSON text, so that a renamed member, a changed order or a
 * zero in place of a null fails a comparison. The tests build an Agent from an empty Config and
 * drive its parts (table, stats, router, kicks, revoked, clockSkew) directly, with no broker or
 * router behind them. Then they call statusAnswer and look at the whole text or at one member of
 * it. The last test keeps the table in a transaction meanwhile, to reach the answer that has no
 * counts.
 */
#include "ctl/status_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ctl/wall_time_text.h"
#include "platform/json/json.h"
#include "tests/support/answer_fixtures.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The answer with its uptime, which counts seconds while the test runs, as U.
std::string withoutUptime(const std::string& answer) {
  // Only digits after the key are replaced: 0 and 3 seconds both become U, while an uptime that is
  // null or missing stays as it is and fails the comparison.
  return std::regex_replace(answer, std::regex("\"uptime_s\":[0-9]+"), "\"uptime_s\":U");
}

// The whole text is compared here, which also fixes the order of the members and which of them
// start as null (last_sync, last_check, clock_skew_s) and which as 0.
TEST(StatusAnswerTest, AFreshAgentSaysNothingHappenedYet) {
  Agent agent{Config{}};
  // The start time is read back from the agent, not from the clock, so a second that passes
  // between the two calls cannot break the test.
  EXPECT_EQ(withoutUptime(statusAnswer(agent)),
            "{\"version\":\"" NAS_AGENT_VERSION "\",\"started\":\"" +
                localTimeText(agent.stats.startedWall) +
                "\",\"uptime_s\":U,"
                "\"devices\":{\"total\":0,\"online\":0,\"authenticated\":0,"
                "\"expiring_within_hour\":0},"
                "\"last_sync\":null,\"last_check\":null,"
                "\"broker\":{\"connected\":false,\"connected_since\":null,\"last_loss\":null,"
                "\"last_loss_reason\":null,\"losses\":0,\"reconnections\":0},"
                "\"router\":{\"logged_in\":false,\"logins\":0,\"session_expired_repeats\":0},"
                "\"events_handled\":0,\"kicks\":{\"done\":0,\"failed\":0,\"confirmed\":0,"
                "\"still_listed\":0,\"given_up\":0,\"pending\":0,\"pending_since\":null,"
                "\"awaiting_list\":0},"
                "\"router_sessions\":{\"revoked\":0,\"unknown\":0,\"reconcile\":\"off\","
                "\"held\":null},"
                "\"clock_skew_s\":null,\"table\":{\"held_by\":null}}");
}

// Each part of the answer for the states the agent can be in: one member of
// the answer, written whole.
TEST(StatusAnswerTest, EachMemberForEachState) {
  // The time lies 90 s back so that an answer showing the present moment in place of the recorded
  // one would not match.
  const Clock::time_point at = Clock::now() - 90s;
  const std::string atText = localTimeText(at);
  using Outcome = AgentStats::SyncOutcome;
  // One state and the member it shows in. `make` runs before the answer is taken and `expected`
  // after it, on the same agent, so that `expected` can read back times the agent took from its
  // own clock.
  struct Case {
    const char* label;
    std::function<void(Agent&)> make;
    const char* member;
    std::function<std::string(Agent&)> expected;
  };
  // The lambdas hold `at` and `atText` by reference, so both must be declared before the list and
  // outlive it.
  const std::vector<Case> cases{
      {"devices counted",
       [](Agent& agent) {
         // Each of the two flags is true for two of the three devices, and two expire in 30
         // minutes against 48 h for the third, which gives 3, 2, 2 and 2.
         testing::storeDevice(agent, "02:00:00:00:00:a1", "alice", true, true, "10.0.0.1",
                              Clock::now() + 30min);
         testing::storeDevice(agent, "02:00:00:00:00:a2", "alice", false, true, "",
                              Clock::now() + 30min);
         testing::storeDevice(agent, "02:00:00:00:00:b1", "bob", true, false, "10.0.0.2",
                              Clock::now() + 48h);
       },
       "devices",
       [](Agent&) {
         return std::string(R"({"total":3,"online":2,"authenticated":2,"expiring_within_hour":2})");
       }},
      {"a list stored",
       [&](Agent& agent) {
         agent.stats.recordSync({at, Outcome::kListStored, 200, 17});
       },
       "last_sync",
       [&](Agent&) {
         return R"({"at":")" + atText +
                R"(","outcome":"list stored","code":200,"devices_stored":17})";
       }},
      {"another code",
       [&](Agent& agent) {
         agent.stats.recordSync({at, Outcome::kOtherCode, 500, 0});
       },
       "last_sync",
       [&](Agent&) {
         return R"({"at":")" + atText +
                R"(","outcome":"other code","code":500,"devices_stored":0})";
       }},
      {"no code",
       [&](Agent& agent) {
         // The recorded code is 0, yet the answer must say null: with this outcome there was no
         // code to show. The next case expects the same null with another outcome text.
         agent.stats.recordSync({at, Outcome::kNoCode, 0, 0});
       },
       "last_sync",
       [&](Agent&) {
         return R"({"at":")" + atText + R"(","outcome":"no code","code":null,"devices_stored":0})";
       }},
      {"no answer",
       [&](Agent& agent) {
         agent.stats.recordSync({at, Outcome::kTransportFailed, 0, 0});
       },
       "last_sync",
       [&](Agent&) {
         return R"({"at":")" + atText +
                R"(","outcome":"no answer","code":null,"devices_stored":0})";
       }},
      {"a check",
       [&](Agent& agent) {
         // The four figures all differ, so two members with their values swapped would be noticed.
         agent.stats.recordCheck({at, 1234ms, 40, 3, 2});
       },
       "last_check",
       [&](Agent&) {
         return R"({"at":")" + atText +
                R"(","took_ms":1234,"requests_sent":40,"requests_failed":3,"devices_left":2})";
       }},
      {"broker connected twice, lost once",
       [](Agent& agent) {
         // The first connection is no reconnection; only the one after the loss counts, hence
         // losses 1 and reconnections 1. The last loss stays in the answer although the broker is
         // connected again.
         agent.stats.recordBrokerConnected();
         agent.stats.recordBrokerLost("network Error : EOF");
         agent.stats.recordBrokerConnected();
       },
       "broker",
       [](Agent& agent) {
         const AgentStats::Broker broker = agent.stats.broker();
         return R"({"connected":true,"connected_since":")" + localTimeText(broker.connectedSince) +
                R"(","last_loss":")" + localTimeText(*broker.lastLoss) +
                R"(","last_loss_reason":"network Error : EOF","losses":1,"reconnections":1})";
       }},
      {"broker lost",
       [](Agent& agent) {
         agent.stats.recordBrokerConnected();
         agent.stats.recordBrokerLost("a \"quoted\" reason");
       },
       "broker",
       [](Agent& agent) {
         // raw() gives the JSON as written, so the quotes in the reason are expected with their
         // backslashes.
         return R"({"connected":false,"connected_since":null,"last_loss":")" +
                localTimeText(*agent.stats.broker().lastLoss) +
                R"(","last_loss_reason":"a \"quoted\" reason","losses":1,"reconnections":0})";
       }},
      {"router logged in",
       [](Agent& agent) {
         // Holding a key is what makes logged_in true; the two counters are raised separately.
         agent.router.holdKey("key-1");
         agent.stats.routerLogins += 2;
         agent.stats.sessionExpiredRepeats += 5;
       },
       "router",
       [](Agent&) {
         return std::string(R"({"logged_in":true,"logins":2,"session_expired_repeats":5})");
       }},
      {"events and kicks",
       [](Agent& agent) {
         agent.stats.recordEvent();
         agent.stats.recordEvent();
         agent.stats.kicksDone += 3;
         agent.stats.kicksFailed += 1;
         agent.stats.kicksConfirmed += 2;
       },
       "kicks",
       [](Agent&) {
         return std::string(
             R"({"done":3,"failed":1,"confirmed":2,"still_listed":0,"given_up":0,"pending":0,)"
             R"("pending_since":null,"awaiting_list":0})");
       }},
      {"kicks pending",
       [](Agent& agent) {
         auto client = std::make_shared<const std::string>("alice");
         // The first MAC was never kicked and so stays pending. The second one's kick ended as
         // kKicked, so it only awaits the router's list: pending 1, awaiting_list 1. The done
         // count stays 0, because it comes from agent.stats, which these calls do not raise.
         agent.kicks.notStarted("02:00:00:00:00:a1", client, "not started");
         agent.kicks.started("02:00:00:00:00:a2");
         agent.kicks.ended("02:00:00:00:00:a2", client, {KickResult::Outcome::kKicked, "", 1});
         agent.stats.kicksStillListed += 1;
       },
       "kicks",
       [](Agent& agent) {
         return std::string(R"({"done":0,"failed":0,"confirmed":0,"still_listed":1,"given_up":0,)"
                            R"("pending":1,"pending_since":")") +
                localTimeText(agent.kicks.pending().at(0).since) + R"(","awaiting_list":1})";
       }},
      {"sessions without a record, drops held",
       [](Agent& agent) {
         agent.stats.routerSessionsRevoked = 4;
         agent.stats.routerSessionsUnknown = 2;
         // Three MACs go in and the hold text must name 3. The revoked and unknown figures come
         // from the stats set above, not from this call.
         agent.revoked.synced({"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"}, 3, 0,
                              [](std::string_view) { return false; });
       },
       "router_sessions",
       [](Agent&) {
         return std::string(
             R"({"revoked":4,"unknown":2,"reconcile":"off","held":"revocations held: 3 MACs )"
             R"(dropped by a sync (the client list held no device at all) are not revoked )"
             R"(until a later sync lacks them too"})");
       }},
      {"this host behind the cloud",
       [](Agent& agent) {
         // One reading of the clock serves both arguments, so the skew is exactly now - (now + 300
         // s) = -300: negative means this host is behind.
         const Clock::time_point now = Clock::now();
         (void)agent.clockSkew.observe(now + 300s, now);
       },
       "clock_skew_s", [](Agent&) { return std::string("-300"); }},
      {"in step",
       [](Agent& agent) {
         // A measured skew of zero must read 0, since null stands for no measurement yet.
         const Clock::time_point now = Clock::now();
         (void)agent.clockSkew.observe(now, now);
       },
       "clock_skew_s", [](Agent&) { return std::string("0"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Agent agent{Config{}};
    c.make(agent);
    // The answer is taken before `expected` runs, and nothing changes the agent between the two.
    const std::string answer = statusAnswer(agent);
    EXPECT_EQ(json::Value::parse(answer).get(c.member).raw(), c.expected(agent)) << answer;
  }
}

TEST(StatusAnswerTest, EventsHandledIsACount) {
  Agent agent{Config{}};
  agent.stats.recordEvent();
  agent.stats.recordEvent();
  EXPECT_EQ(json::Value::parse(statusAnswer(agent)).get("events_handled").raw(), "2");
}

TEST(StatusAnswerTest, AHeldTableNamesItsHolderAndLeavesTheCountsOut) {
  Agent agent{Config{}};
  std::string answer;
  agent.table.update("event: kicks", [&](DeviceTable::Transaction&) {
    // The answer is asked for on another thread because statusAnswer may not be called inside a
    // transaction. The join keeps the table held until the answer is complete.
    std::thread([&] { answer = statusAnswer(agent); }).join();
    return true;
  });
  const json::Value status = json::Value::parse(answer);
  EXPECT_EQ(status.get("devices").raw(), "null");
  EXPECT_EQ(status.get("table").get("held_by").text(), "event: kicks");
  // statusAnswer waits kTablePatience (1000 ms) while the table is held, so the holding time must
  // come close to that; 900 leaves some room.
  EXPECT_GE(status.get("table").get("held_ms").integer(), 900);
}

}  // namespace
}  // namespace nas
