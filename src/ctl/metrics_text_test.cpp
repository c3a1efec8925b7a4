#include "ctl/metrics_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/answer_fixtures.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The exposition as a scrape makes it: the table counted, or not within the
// scrape's patience.
std::string scrape(Agent& agent) {
  const std::optional<TableFigures> figures = countTable(agent.table, 5ms);
  return metricsText(agent, figures, !figures.has_value());
}

TEST(MetricsTextTest, AFreshAgentsExposition) {
  Agent agent{Config{}};
  const std::string started = std::to_string(testing::unixSeconds(agent.stats.startedWall));
  EXPECT_EQ(
      scrape(agent),
      "# HELP nas_agent_info The agent's version.\n"
      "# TYPE nas_agent_info gauge\n"
      "nas_agent_info{version=\"" NAS_AGENT_VERSION
      "\"} 1\n"
      "# HELP nas_agent_start_time_seconds When the agent started, seconds since the "
      "epoch.\n"
      "# TYPE nas_agent_start_time_seconds gauge\n"
      "nas_agent_start_time_seconds " +
          started +
          "\n"
          "# HELP nas_agent_syncs_total Client-list fetches answered, by the code answered "
          "(none: no code).\n"
          "# TYPE nas_agent_syncs_total counter\n"
          "nas_agent_syncs_total{code=\"200\"} 0\n"
          "nas_agent_syncs_total{code=\"other\"} 0\n"
          "nas_agent_syncs_total{code=\"none\"} 0\n"
          "# HELP nas_agent_sync_failures_total Client-list fetches that got no answer.\n"
          "# TYPE nas_agent_sync_failures_total counter\n"
          "nas_agent_sync_failures_total 0\n"
          "# HELP nas_agent_checks_total Authorisation checks completed.\n"
          "# TYPE nas_agent_checks_total counter\n"
          "nas_agent_checks_total 0\n"
          "# HELP nas_agent_check_duration_seconds How long the checks took.\n"
          "# TYPE nas_agent_check_duration_seconds summary\n"
          "nas_agent_check_duration_seconds_sum 0.000\n"
          "nas_agent_check_duration_seconds_count 0\n"
          "# HELP nas_agent_last_check_duration_seconds How long the last check took (0 "
          "before the first).\n"
          "# TYPE nas_agent_last_check_duration_seconds gauge\n"
          "nas_agent_last_check_duration_seconds 0.000\n"
          "# HELP nas_agent_portal_requests_sent_total Portal requests made by the checks.\n"
          "# TYPE nas_agent_portal_requests_sent_total counter\n"
          "nas_agent_portal_requests_sent_total 0\n"
          "# HELP nas_agent_portal_requests_failed_total Portal requests that failed at the "
          "transport level.\n"
          "# TYPE nas_agent_portal_requests_failed_total counter\n"
          "nas_agent_portal_requests_failed_total 0\n"
          "# HELP nas_agent_portal_requests_left_over_total Devices not sent to the portal "
          "because a check gave it up.\n"
          "# TYPE nas_agent_portal_requests_left_over_total counter\n"
          "nas_agent_portal_requests_left_over_total 0\n"
          "# HELP nas_agent_kicks_total Kicks by outcome: router sessions kicked (done) or "
          "given up after a retry (failed); MACs the next authenticated-user list no "
          "longer showed (confirmed), still showed (still_listed, kicked again), or given "
          "up while pending (given_up).\n"
          "# TYPE nas_agent_kicks_total counter\n"
          "nas_agent_kicks_total{outcome=\"done\"} 0\n"
          "nas_agent_kicks_total{outcome=\"failed\"} 0\n"
          "nas_agent_kicks_total{outcome=\"confirmed\"} 0\n"
          "nas_agent_kicks_total{outcome=\"still_listed\"} 0\n"
          "nas_agent_kicks_total{outcome=\"given_up\"} 0\n"
          "# HELP nas_agent_kicks_pending MACs whose kick has not taken yet, to be kicked "
          "again (in memory only).\n"
          "# TYPE nas_agent_kicks_pending gauge\n"
          "nas_agent_kicks_pending 0\n"
          "# HELP nas_agent_events_total Change events handled.\n"
          "# TYPE nas_agent_events_total counter\n"
          "nas_agent_events_total 0\n"
          "# HELP nas_agent_router_logins_total Router web logins.\n"
          "# TYPE nas_agent_router_logins_total counter\n"
          "nas_agent_router_logins_total 0\n"
          "# HELP nas_agent_router_session_expired_total Router answers that the session "
          "key had expired (10014).\n"
          "# TYPE nas_agent_router_session_expired_total counter\n"
          "nas_agent_router_session_expired_total 0\n"
          "# HELP nas_agent_broker_losses_total Broker connections lost.\n"
          "# TYPE nas_agent_broker_losses_total counter\n"
          "nas_agent_broker_losses_total 0\n"
          "# HELP nas_agent_tls_failures_total Peer certificates refused, by peer and reason.\n"
          "# TYPE nas_agent_tls_failures_total counter\n"
          "nas_agent_tls_failures_total{peer=\"cloud\",reason=\"expired\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"cloud\",reason=\"not_yet_valid\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"cloud\",reason=\"not_trusted\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"cloud\",reason=\"wrong_name\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"cloud\",reason=\"pin_mismatch\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"cloud\",reason=\"other\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"router\",reason=\"expired\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"router\",reason=\"not_yet_valid\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"router\",reason=\"not_trusted\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"router\",reason=\"wrong_name\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"router\",reason=\"pin_mismatch\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"router\",reason=\"other\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"portal\",reason=\"expired\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"portal\",reason=\"not_yet_valid\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"portal\",reason=\"not_trusted\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"portal\",reason=\"wrong_name\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"portal\",reason=\"pin_mismatch\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"portal\",reason=\"other\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"broker\",reason=\"expired\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"broker\",reason=\"not_yet_valid\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"broker\",reason=\"not_trusted\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"broker\",reason=\"wrong_name\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"broker\",reason=\"pin_mismatch\"} 0\n"
          "nas_agent_tls_failures_total{peer=\"broker\",reason=\"other\"} 0\n"
          "# HELP nas_agent_devices Devices in the table.\n"
          "# TYPE nas_agent_devices gauge\n"
          "nas_agent_devices 0\n"
          "# HELP nas_agent_devices_online Devices online at the last check.\n"
          "# TYPE nas_agent_devices_online gauge\n"
          "nas_agent_devices_online 0\n"
          "# HELP nas_agent_devices_authenticated Devices authenticated.\n"
          "# TYPE nas_agent_devices_authenticated gauge\n"
          "nas_agent_devices_authenticated 0\n"
          "# HELP nas_agent_devices_stale 1 when the table was held at this scrape: the "
          "device gauges are the figures last counted (absent before any).\n"
          "# TYPE nas_agent_devices_stale gauge\n"
          "nas_agent_devices_stale 0\n"
          "# HELP nas_agent_router_sessions_revoked Router sessions at the last check of "
          "MACs held in this run and lost.\n"
          "# TYPE nas_agent_router_sessions_revoked gauge\n"
          "nas_agent_router_sessions_revoked 0\n"
          "# HELP nas_agent_router_sessions_unknown Router sessions at the last check of "
          "MACs never held in this run.\n"
          "# TYPE nas_agent_router_sessions_unknown gauge\n"
          "nas_agent_router_sessions_unknown 0\n"
          "# HELP nas_agent_reconcile_held 1 while the drops of a sync are held by the brake "
          "(not revoked).\n"
          "# TYPE nas_agent_reconcile_held gauge\n"
          "nas_agent_reconcile_held 0\n"
          "# HELP nas_agent_broker_connected 1 while the broker connection is up.\n"
          "# TYPE nas_agent_broker_connected gauge\n"
          "nas_agent_broker_connected 0\n"
          "# HELP nas_agent_last_successful_sync_timestamp_seconds When a client list was "
          "last stored, seconds since the epoch (0: never).\n"
          "# TYPE nas_agent_last_successful_sync_timestamp_seconds gauge\n"
          "nas_agent_last_successful_sync_timestamp_seconds 0\n"
          "# HELP nas_agent_last_check_timestamp_seconds When the last check ended, seconds "
          "since the epoch (0: never).\n"
          "# TYPE nas_agent_last_check_timestamp_seconds gauge\n"
          "nas_agent_last_check_timestamp_seconds 0\n"
          "# HELP nas_agent_last_event_timestamp_seconds When the last change event was "
          "handled, seconds since the epoch (0: never).\n"
          "# TYPE nas_agent_last_event_timestamp_seconds gauge\n"
          "nas_agent_last_event_timestamp_seconds 0\n"
          "# HELP nas_agent_check_interval_seconds Longest wait between two scheduled "
          "checks (0: no periodic check).\n"
          "# TYPE nas_agent_check_interval_seconds gauge\n"
          "nas_agent_check_interval_seconds 0\n"
          "# HELP nas_agent_dry_run 1 while the agent runs dry (NAS_DRY_RUN=1).\n"
          "# TYPE nas_agent_dry_run gauge\n"
          "nas_agent_dry_run 0\n"
          "# HELP nas_agent_dry_run_actions_total Kick calls and portal requests written "
          "instead of made in a dry run.\n"
          "# TYPE nas_agent_dry_run_actions_total counter\n"
          "nas_agent_dry_run_actions_total{action=\"kick\"} 0\n"
          "nas_agent_dry_run_actions_total{action=\"authenticate\"} 0\n");
}

// The gauges the shipped alert rules need, and the dry run's counts.
TEST(MetricsTextTest, CheckIntervalClockSkewAndDryRun) {
  struct Interval {
    const char* setting;
    const char* seconds;
  } intervals[] = {{"1", "60"}, {"7", "420"}, {"60", "3600"}, {"90", "3600"},
                   {"", "0"},   {"0", "0"},   {"5m", "0"}};
  for (const Interval& interval : intervals) {
    Config config;
    config.execute_interval_min = interval.setting;
    Agent agent{config};
    EXPECT_NE(scrape(agent).find("\nnas_agent_check_interval_seconds " +
                                 std::string(interval.seconds) + "\n"),
              std::string::npos)
        << interval.setting;
  }

  Config dry;
  dry.dry_run = true;
  Agent agent{dry};
  const Clock::time_point now = Clock::now();
  (void)agent.clockSkew.observe(now + 10min, now);  // this host 10 min behind
  agent.stats.dryRunKicks += 2;
  agent.stats.dryRunPortalRequests += 5;
  const std::string text = scrape(agent);
  for (const char* line : {"nas_agent_clock_skew_seconds -600", "nas_agent_dry_run 1",
                           "nas_agent_dry_run_actions_total{action=\"kick\"} 2",
                           "nas_agent_dry_run_actions_total{action=\"authenticate\"} 5"})
    EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
}

// Each sample for the states that move it: the lines the exposition must
// hold, each whole.
TEST(MetricsTextTest, EachSampleForEachState) {
  const Clock::time_point at = Clock::now() - 90s;
  const std::string atSeconds = std::to_string(testing::unixSeconds(at));
  using Outcome = AgentStats::SyncOutcome;
  struct Case {
    const char* label;
    std::function<void(Agent&)> make;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"syncs by code",
       [&](Agent& agent) {
         agent.stats.recordSync({at, Outcome::kListStored, 200, 3});
         agent.stats.recordSync({at - 1h, Outcome::kOtherCode, 500, 0});
         agent.stats.recordSync({at - 1h, Outcome::kNoCode, 0, 0});
         agent.stats.recordSync({at - 1h, Outcome::kNoCode, 0, 0});
         agent.stats.recordSync({at - 1h, Outcome::kTransportFailed, 0, 0});
       },
       {"nas_agent_syncs_total{code=\"200\"} 1", "nas_agent_syncs_total{code=\"other\"} 1",
        "nas_agent_syncs_total{code=\"none\"} 2", "nas_agent_sync_failures_total 1",
        // The last good sync, not the last one.
        "nas_agent_last_successful_sync_timestamp_seconds " + atSeconds}},
      {"checks",
       [&](Agent& agent) {
         agent.stats.recordCheck({at - 1h, 2500ms, 10, 1, 0});
         agent.stats.recordCheck({at, 1250ms, 20, 2, 5});
       },
       {"nas_agent_checks_total 2", "nas_agent_check_duration_seconds_sum 3.750",
        "nas_agent_check_duration_seconds_count 2", "nas_agent_last_check_duration_seconds 1.250",
        "nas_agent_portal_requests_sent_total 30", "nas_agent_portal_requests_failed_total 3",
        "nas_agent_portal_requests_left_over_total 5",
        "nas_agent_last_check_timestamp_seconds " + atSeconds}},
      {"devices",
       [](Agent& agent) {
         testing::storeDevice(agent, "02:00:00:00:00:a1", "alice", true, true, "10.0.0.1",
                              Clock::now() + 1h);
         testing::storeDevice(agent, "02:00:00:00:00:a2", "alice", true, false, "10.0.0.2",
                              Clock::now() + 1h);
         testing::storeDevice(agent, "02:00:00:00:00:b1", "bob", false, false, "",
                              Clock::now() + 1h);
       },
       {"nas_agent_devices 3", "nas_agent_devices_online 2", "nas_agent_devices_authenticated 1"}},
      {"broker up after a loss",
       [](Agent& agent) {
         agent.stats.recordBrokerConnected();
         agent.stats.recordBrokerLost("EOF");
         agent.stats.recordBrokerConnected();
       },
       {"nas_agent_broker_losses_total 1", "nas_agent_broker_connected 1"}},
      {"sessions without a record and the brake",
       [](Agent& agent) {
         agent.stats.routerSessionsRevoked = 3;
         agent.stats.routerSessionsUnknown = 2;
         agent.stats.reconcileHeld = 1;
       },
       {"nas_agent_router_sessions_revoked 3", "nas_agent_router_sessions_unknown 2",
        "nas_agent_reconcile_held 1"}},
      {"events, kicks and the router",
       [](Agent& agent) {
         agent.stats.kicksDone += 4;
         agent.stats.kicksFailed += 1;
         agent.stats.kicksConfirmed += 3;
         agent.stats.kicksStillListed += 2;
         agent.stats.kicksGivenUp += 1;
         agent.kicks.notStarted("02:00:00:00:00:a1", nullptr, "not started");
         agent.kicks.notStarted("02:00:00:00:00:a2", nullptr, "not started");
         agent.stats.routerLogins += 2;
         agent.stats.sessionExpiredRepeats += 7;
         agent.stats.recordEvent();
       },
       {"nas_agent_kicks_total{outcome=\"done\"} 4", "nas_agent_kicks_total{outcome=\"failed\"} 1",
        "nas_agent_kicks_total{outcome=\"confirmed\"} 3",
        "nas_agent_kicks_total{outcome=\"still_listed\"} 2",
        "nas_agent_kicks_total{outcome=\"given_up\"} 1", "nas_agent_kicks_pending 2",
        "nas_agent_router_logins_total 2", "nas_agent_router_session_expired_total 7",
        "nas_agent_events_total 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Agent agent{Config{}};
    c.make(agent);
    const std::string text = scrape(agent);
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

// Never counted before: the device gauges are left out, and the scrape says
// its figures are not fresh.
TEST(MetricsTextTest, AHeldTableLeavesItsGaugesOut) {
  Agent agent{Config{}};
  std::string text;
  agent.table.update("event: kicks", [&](DeviceTable::Transaction&) {
    std::thread([&] { text = scrape(agent); }).join();
    return true;
  });
  for (const char* gauge :
       {"nas_agent_devices ", "nas_agent_devices_online ", "nas_agent_devices_authenticated "})
    EXPECT_EQ(text.find(std::string("\n") + gauge), std::string::npos) << gauge;
  EXPECT_NE(text.find("\nnas_agent_devices_stale 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nnas_agent_broker_connected 0\n"), std::string::npos);
}

}  // namespace
}  // namespace nas
