/*
 * Renders the agent's counters and state as one Prometheus text, appended family by family to a
 * single string. A small builder writes the header and sample lines, and two helpers turn optional
 * times and the check setting into plain numbers. The device figures come in from the caller, so
 * the table is not counted here. Other numbers are read as their lines are written, with no lock
 * held across them here, so a scrape is not a snapshot of one instant.
 */
#include "ctl/metrics_text.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "core/check_schedule.h"
#include "ctl/status_answer.h"

namespace nas {
namespace {

// Calls chain and append in order, so a family's header must come before its samples, and its
// samples must all follow before the next family starts. Names, help and labels are written as
// given, without escaping: a line break in a help text or a quote inside a label value would break
// the format.
class Exposition {
 public:
  // Starts a metric family.
  Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    return *this;
  }
  // Labels come without their braces: code="200" with the value 12 gives name{code="200"} 12, and
  // an empty string leaves the braces out.
  Exposition& sample(std::string_view name, std::uint64_t value, std::string_view labels = "") {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(std::to_string(value)).append("\n");
    return *this;
  }
  // Three decimals keep the milliseconds the durations are counted in: 1234 ms, passed as 1.234,
  // is written 1.234.
  Exposition& seconds(std::string_view name, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    out_.append(name).append(" ").append(text).append("\n");
    return *this;
  }
  // Kept apart from sample(), whose unsigned parameter would turn -3 into 18446744073709551613.
  Exposition& signedSample(std::string_view name, std::int64_t value) {
    out_.append(name).append(" ").append(std::to_string(value)).append("\n");
    return *this;
  }
  // For a family with a single unlabelled sample; families with labels call family() once and then
  // sample() for each label value.
  Exposition& counter(std::string_view name, std::string_view help,
                      const AgentStats::Counter& value) {
    return family(name, "counter", help).sample(name, read(value));
  }
  Exposition& gauge(std::string_view name, std::string_view help, std::uint64_t value) {
    return family(name, "gauge", help).sample(name, value);
  }
  // Moves the text out, so it has to be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Seconds since the epoch; 0 for never.
std::uint64_t unixTime(std::optional<std::chrono::system_clock::time_point> when) {
  // An unset time becomes 0, which the help texts declare as never; others are cut to whole
  // seconds.
  if (!when) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count());
}

// The longest wait between two scheduled checks: N minutes for a plain
// number up to 60 (the grid restarts at minute 0 each hour), an hour for any
// other expression (every one fires at minute 0), 0 for no periodic check.
std::uint64_t checkIntervalSeconds(const std::string& execute_interval_min) {
  // Whether there is a schedule at all is checkScheduleFor's decision; the digits are looked at
  // only once it has given an expression.
  if (!checkScheduleFor(execute_interval_min).expression) return 0;
  std::uint64_t minutes = 0;
  for (char c : execute_interval_min) {
    if (c < '0' || c > '9' || minutes > 60) return 3600;
    minutes = minutes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // "15" gives 900. "90" gets through the loop, as its size is not tested after the last digit,
  // and is capped here to 60 minutes, 3600.
  return std::min<std::uint64_t>(minutes, 60) * 60;
}

}  // namespace

// `figures` and `stale` belong together: figures with stale false are fresh, figures with stale
// true are from an earlier scrape, and no figures with stale true means that none were ever
// counted.
std::string metricsText(Agent& agent, const std::optional<TableFigures>& figures, bool stale) {
  const AgentStats& stats = agent.stats;
  const AgentStats::Broker broker = stats.broker();
  // Fetched once and used for both the duration and the timestamp further down, so the two
  // describe the same check even if another ends meanwhile.
  const std::optional<AgentStats::LastCheck> lastCheck = stats.lastCheck();
  Exposition out;
  // The constant 1 only carries the label. NAS_AGENT_VERSION has to be a string literal, as it is
  // joined to its neighbours at compile time.
  out.family("nas_agent_info", "gauge", "The agent's version.")
      .sample("nas_agent_info", 1, "version=\"" NAS_AGENT_VERSION "\"");
  out.gauge("nas_agent_start_time_seconds", "When the agent started, seconds since the epoch.",
            unixTime(stats.startedWall));
  // The three codes cover fetches that were answered; those without an answer are in the next
  // family, so a failure rate needs both.
  out.family("nas_agent_syncs_total", "counter",
             "Client-list fetches answered, by the code answered (none: no code).")
      .sample("nas_agent_syncs_total", read(stats.syncsListStored), "code=\"200\"")
      .sample("nas_agent_syncs_total", read(stats.syncsOtherCode), "code=\"other\"")
      .sample("nas_agent_syncs_total", read(stats.syncsNoCode), "code=\"none\"");
  out.counter("nas_agent_sync_failures_total", "Client-list fetches that got no answer.",
              stats.syncsFailed);
  out.counter("nas_agent_checks_total", "Authorisation checks completed.", stats.checks);
  // A summary without quantiles: the increase of the sum divided by that of the count is the mean
  // over a period. Three checks adding up to 4500 ms give 4.500 and 3, a mean of 1.5 s.
  out.family("nas_agent_check_duration_seconds", "summary", "How long the checks took.")
      .seconds("nas_agent_check_duration_seconds_sum",
               static_cast<double>(read(stats.checkMilliseconds)) / 1000.0)
      .sample("nas_agent_check_duration_seconds_count", read(stats.checks));
  out.family("nas_agent_last_check_duration_seconds", "gauge",
             "How long the last check took (0 before the first).")
      .seconds("nas_agent_last_check_duration_seconds",
               lastCheck ? static_cast<double>(lastCheck->took.count()) / 1000.0 : 0.0);
  out.counter("nas_agent_portal_requests_sent_total", "Portal requests made by the checks.",
              stats.portalRequestsSent);
  out.counter("nas_agent_portal_requests_failed_total",
              "Portal requests that failed at the transport level.", stats.portalRequestsFailed);
  out.counter("nas_agent_portal_requests_left_over_total",
              "Devices not sent to the portal because a check gave it up.",
              stats.portalDevicesLeft);
  // Outcomes must not be added up: done and failed count router sessions, the other three count
  // MACs, and a MAC that stays listed can count again after each kick.
  out.family("nas_agent_kicks_total", "counter",
             "Kicks by outcome: router sessions kicked (done) or given up after a retry "
             "(failed); MACs the next authenticated-user list no longer showed (confirmed), "
             "still showed (still_listed, kicked again), or given up while pending (given_up).")
      .sample("nas_agent_kicks_total", read(stats.kicksDone), "outcome=\"done\"")
      .sample("nas_agent_kicks_total", read(stats.kicksFailed), "outcome=\"failed\"")
      .sample("nas_agent_kicks_total", read(stats.kicksConfirmed), "outcome=\"confirmed\"")
      .sample("nas_agent_kicks_total", read(stats.kicksStillListed), "outcome=\"still_listed\"")
      .sample("nas_agent_kicks_total", read(stats.kicksGivenUp), "outcome=\"given_up\"");
  // Comes from the kick list, not the counters, and can fall as well as rise, hence a gauge.
  out.gauge("nas_agent_kicks_pending",
            "MACs whose kick has not taken yet, to be kicked again (in memory only).",
            agent.kicks.figures().pending);
  out.counter("nas_agent_events_total", "Change events handled.", stats.eventsHandled);
  out.counter("nas_agent_router_logins_total", "Router web logins.", stats.routerLogins);
  out.counter("nas_agent_router_session_expired_total",
              "Router answers that the session key had expired (10014).",
              stats.sessionExpiredRepeats);
  out.counter("nas_agent_broker_losses_total", "Broker connections lost.", stats.brokerLosses);
  out.family("nas_agent_tls_failures_total", "counter",
             "Peer certificates refused, by peer and reason.");
  // Combinations that never happened are written too, as 0, so that their series exist before the
  // first refusal. The peers are listed by hand, so a new TlsPeer must be added here; the reasons
  // need values from 0 up without gaps, because the loop casts its index.
  for (TlsPeer peer : {TlsPeer::kCloud, TlsPeer::kRouter, TlsPeer::kPortal, TlsPeer::kBroker})
    for (int reason = 0; reason < kCertificateRefusalReasons; ++reason) {
      const auto why = static_cast<CertificateRefusalReason>(reason);
      out.sample("nas_agent_tls_failures_total", stats.tlsFailures(peer, why),
                 "peer=\"" + std::string(peerLabel(peer)) + "\",reason=\"" +
                     std::string(reasonLabel(why)) + "\"");
    }
  // A table held (an event's kicks on a slow router) is not waited for: its
  // gauges are the figures last counted, marked so, or left out before any.
  if (figures) {
    // All three come from the same count and so agree with each other.
    out.gauge("nas_agent_devices", "Devices in the table.", figures->devices);
    out.gauge("nas_agent_devices_online", "Devices online at the last check.", figures->online);
    out.gauge("nas_agent_devices_authenticated", "Devices authenticated.", figures->authenticated);
  }
  // Written even without device gauges, so that a reader can tell a held table from a failed
  // scrape.
  out.gauge("nas_agent_devices_stale",
            "1 when the table was held at this scrape: the device gauges are the figures last "
            "counted (absent before any).",
            stale ? 1 : 0);
  // Unlike the device gauges, this and the next two come from the statistics, so they are present
  // even while the table is held.
  out.gauge("nas_agent_router_sessions_revoked",
            "Router sessions at the last check of MACs held in this run and lost.",
            read(stats.routerSessionsRevoked));
  out.gauge("nas_agent_router_sessions_unknown",
            "Router sessions at the last check of MACs never held in this run.",
            read(stats.routerSessionsUnknown));
  out.gauge("nas_agent_reconcile_held",
            "1 while the drops of a sync are held by the brake (not revoked).",
            read(stats.reconcileHeld));
  out.gauge("nas_agent_broker_connected", "1 while the broker connection is up.",
            broker.connected ? 1 : 0);
  // An alert on the age of this time sees 0 as an age of decades, so a sync that never succeeded
  // also looks overdue.
  out.gauge("nas_agent_last_successful_sync_timestamp_seconds",
            "When a client list was last stored, seconds since the epoch (0: never).",
            unixTime(stats.lastGoodSync()));
  out.gauge("nas_agent_last_check_timestamp_seconds",
            "When the last check ended, seconds since the epoch (0: never).",
            unixTime(lastCheck ? std::optional(lastCheck->when) : std::nullopt));
  out.gauge("nas_agent_last_event_timestamp_seconds",
            "When the last change event was handled, seconds since the epoch (0: never).",
            unixTime(stats.lastEvent()));
  // Lets an alert on the last check's age fit the setting: with "15" it is 900, and an age well
  // beyond that means missed checks. 0 has to be left out of such a rule.
  out.gauge("nas_agent_check_interval_seconds",
            "Longest wait between two scheduled checks (0: no periodic check).",
            checkIntervalSeconds(agent.config.execute_interval_min));
  // Absent until an answer of the cloud carried a Date header.
  if (std::optional<std::chrono::seconds> skew = agent.clockSkew.lastSkew())
    out.family("nas_agent_clock_skew_seconds", "gauge",
               "This host's clock minus the cloud service's, from the last fetch's Date header.")
        .signedSample("nas_agent_clock_skew_seconds", skew->count());
  out.gauge("nas_agent_dry_run", "1 while the agent runs dry (NAS_DRY_RUN=1).",
            agent.config.dry_run ? 1 : 0);
  // Written in normal runs too, so the series do not come and go with the setting.
  out.family("nas_agent_dry_run_actions_total", "counter",
             "Kick calls and portal requests written instead of made in a dry run.")
      .sample("nas_agent_dry_run_actions_total", read(stats.dryRunKicks), "action=\"kick\"")
      .sample("nas_agent_dry_run_actions_total", read(stats.dryRunPortalRequests),
              "action=\"authenticate\"");
  return out.take();
}

}  // namespace nas
