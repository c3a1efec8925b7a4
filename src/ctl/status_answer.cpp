#include "ctl/status_answer.h"

#include <chrono>
#include <cstdint>

#include "ctl/wall_time_text.h"
#include "devices/expiry.h"
#include "platform/json/json_writer.h"

namespace nas {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kNull = "null";

std::int64_t unixSeconds(std::chrono::system_clock::time_point when) {
  return duration_cast<seconds>(when.time_since_epoch()).count();
}

const char* syncOutcomeText(AgentStats::SyncOutcome outcome) {
  switch (outcome) {
    case AgentStats::SyncOutcome::kListStored:
      return "list stored";
    case AgentStats::SyncOutcome::kOtherCode:
      return "other code";
    case AgentStats::SyncOutcome::kNoCode:
      return "no code";
    case AgentStats::SyncOutcome::kTransportFailed:
      return "no answer";
  }
  return "";
}

const char* reconcileModeText(ReconcileMode mode) {
  switch (mode) {
    case ReconcileMode::kOff:
      return "off";
    case ReconcileMode::kReport:
      return "report";
    case ReconcileMode::kKick:
      return "kick";
  }
  return "";
}

std::string lastSyncJson(const AgentStats& stats) {
  std::optional<AgentStats::LastSync> sync = stats.lastSync();
  if (!sync) return kNull;
  json::ObjectWriter out;
  out.text("at", localTimeText(sync->when)).text("outcome", syncOutcomeText(sync->outcome));
  if (sync->outcome == AgentStats::SyncOutcome::kListStored ||
      sync->outcome == AgentStats::SyncOutcome::kOtherCode)
    out.integer("code", sync->code);
  else
    out.rawJson("code", kNull);
  out.integer("devices_stored", static_cast<std::int64_t>(sync->devicesStored));
  return out.finish();
}

std::string lastCheckJson(const AgentStats& stats) {
  std::optional<AgentStats::LastCheck> check = stats.lastCheck();
  if (!check) return kNull;
  return json::ObjectWriter()
      .text("at", localTimeText(check->when))
      .integer("took_ms", check->took.count())
      .integer("requests_sent", static_cast<std::int64_t>(check->requestsSent))
      .integer("requests_failed", static_cast<std::int64_t>(check->requestsFailed))
      .integer("devices_left", static_cast<std::int64_t>(check->devicesLeft))
      .finish();
}

std::string brokerJson(const AgentStats& stats) {
  AgentStats::Broker broker = stats.broker();
  const std::uint64_t connections = read(stats.brokerConnections);
  json::ObjectWriter out;
  out.boolean("connected", broker.connected);
  if (broker.connected)
    out.text("connected_since", localTimeText(broker.connectedSince));
  else
    out.rawJson("connected_since", kNull);
  if (broker.lastLoss)
    out.text("last_loss", localTimeText(*broker.lastLoss))
        .text("last_loss_reason", broker.lastLossReason);
  else
    out.rawJson("last_loss", kNull).rawJson("last_loss_reason", kNull);
  out.integer("losses", static_cast<std::int64_t>(read(stats.brokerLosses)))
      .integer("reconnections", static_cast<std::int64_t>(connections > 0 ? connections - 1 : 0));
  return out.finish();
}

std::string kicksJson(Agent& agent) {
  const AgentStats& stats = agent.stats;
  auto count = [](const AgentStats::Counter& counter) {
    return static_cast<std::int64_t>(read(counter));
  };
  const PendingKicks::Figures pending = agent.kicks.figures();
  json::ObjectWriter out;
  out.integer("done", count(stats.kicksDone))
      .integer("failed", count(stats.kicksFailed))
      .integer("confirmed", count(stats.kicksConfirmed))
      .integer("still_listed", count(stats.kicksStillListed))
      .integer("given_up", count(stats.kicksGivenUp))
      .integer("pending", static_cast<std::int64_t>(pending.pending));
  if (pending.oldestPendingSince)
    out.text("pending_since", localTimeText(*pending.oldestPendingSince));
  else
    out.rawJson("pending_since", kNull);
  out.integer("awaiting_list", static_cast<std::int64_t>(pending.awaiting));
  return out.finish();
}

}  // namespace

std::string pendingKicksAnswer(const PendingKicks& kicks) {
  std::string out = "{\"kicks\":[";
  bool first = true;
  for (const PendingKicks::Entry& entry : kicks.pending()) {
    if (!first) out += ',';
    first = false;
    out += json::ObjectWriter()
               .text("mac", entry.mac)
               .text("client", entry.client)
               .text("reason", entry.reason)
               .text("since", localTimeText(entry.since))
               .integer("tries", entry.tries)
               .finish();
  }
  out += "]}";
  return out;
}

std::string tableHolderJson(const DeviceTable& table) {
  std::optional<DeviceTable::Holder> holder = table.holder();
  if (!holder) return json::ObjectWriter().rawJson("held_by", kNull).finish();
  const auto held = std::chrono::steady_clock::now() - holder->since;
  return json::ObjectWriter()
      .text("held_by", holder->name)
      .text("since", localTimeText(onWallClock(holder->since)))
      .integer("held_ms", duration_cast<milliseconds>(held).count())
      .finish();
}

std::optional<TableFigures> countTable(DeviceTable& table, std::chrono::milliseconds patience) {
  TableFigures figures;
  const std::int64_t withinHour = unixSeconds(std::chrono::system_clock::now()) + 3600;
  // Most devices of one client share one expiry text: read each text once.
  std::string lastExpiry;
  bool lastWithinHour = false;
  const std::optional<bool> counted =
      table.tryUpdate("status: count", patience, [&](DeviceTable::Transaction& tx) {
        tx.visitAll([&](std::string_view, const DeviceView& device) {
          ++figures.devices;
          if (device.Online) ++figures.online;
          if (device.Auth) ++figures.authenticated;
          if (device.ExpiredAt != lastExpiry) {
            lastExpiry.assign(device.ExpiredAt);
            std::optional<std::int64_t> expires = parseExpiryUnix(device.ExpiredAt);
            lastWithinHour = expires && *expires <= withinHour;
          }
          if (lastWithinHour) ++figures.expiringWithinHour;
        });
        return true;
      });
  if (!counted) return std::nullopt;
  return figures;
}

std::string statusAnswer(Agent& agent) {
  const AgentStats& stats = agent.stats;
  const std::optional<TableFigures> figures = countTable(agent.table);
  auto count = [](const AgentStats::Counter& counter) {
    return static_cast<std::int64_t>(read(counter));
  };
  std::optional<seconds> skew = agent.clockSkew.lastSkew();
  json::ObjectWriter out;
  out.text("version", NAS_AGENT_VERSION)
      .text("started", localTimeText(stats.startedWall))
      .integer(
          "uptime_s",
          duration_cast<seconds>(std::chrono::steady_clock::now() - stats.startedSteady).count())
      .rawJson("devices", !figures
                              ? std::string(kNull)
                              : json::ObjectWriter()
                                    .integer("total", static_cast<std::int64_t>(figures->devices))
                                    .integer("online", static_cast<std::int64_t>(figures->online))
                                    .integer("authenticated",
                                             static_cast<std::int64_t>(figures->authenticated))
                                    .integer("expiring_within_hour",
                                             static_cast<std::int64_t>(figures->expiringWithinHour))
                                    .finish())
      .rawJson("last_sync", lastSyncJson(stats))
      .rawJson("last_check", lastCheckJson(stats))
      .rawJson("broker", brokerJson(stats))
      .rawJson("router", json::ObjectWriter()
                             .boolean("logged_in", !agent.router.heldKey().empty())
                             .integer("logins", count(stats.routerLogins))
                             .integer("session_expired_repeats", count(stats.sessionExpiredRepeats))
                             .finish())
      .integer("events_handled", count(stats.eventsHandled))
      .rawJson("kicks", kicksJson(agent));
  const std::string held = agent.revoked.heldText();
  out.rawJson("router_sessions", [&] {
    json::ObjectWriter sessions;
    sessions.integer("revoked", count(stats.routerSessionsRevoked))
        .integer("unknown", count(stats.routerSessionsUnknown))
        .text("reconcile", reconcileModeText(agent.revoked.mode()));
    if (held.empty())
      sessions.rawJson("held", kNull);
    else
      sessions.text("held", held);
    return sessions.finish();
  }());
  if (skew)
    out.integer("clock_skew_s", skew->count());
  else
    out.rawJson("clock_skew_s", kNull);
  if (agent.config.dry_run)
    out.rawJson("dry_run", json::ObjectWriter()
                               .integer("kicks", count(stats.dryRunKicks))
                               .integer("portal_requests", count(stats.dryRunPortalRequests))
                               .finish());
  out.rawJson("table", tableHolderJson(agent.table));
  return out.finish();
}

}  // namespace nas
