// The long-lived objects every job of the agent works on, built once at
// start-up and kept until the process ends.
//
// Each member is safe to share between threads (see its own header); the
// configuration is read-only after construction.
#pragma once

#include <chrono>

#include "core/agent_stats.h"
#include "core/clock_skew.h"
#include "core/config.h"
#include "devices/device_table.h"
#include "platform/http/http_batch.h"
#include "platform/http/http_client.h"
#include "platform/log.h"
#include "router/kick_run.h"
#include "router/pending_kicks.h"
#include "router/revoked_macs.h"
#include "router/router_session.h"

namespace nas {

struct Agent {
  explicit Agent(Config configuration) : config(std::move(configuration)) {
    table.limitRecords(config.max_devices);
    // A record that expires is revoked then.
    table.onPurged([this](std::string_view key, std::string_view name) {
      revoked.revoked(key, RevokedBy::kExpiry, name);
    });
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Config config;
  // Counted by every job, read by the operator's views.
  AgentStats stats;
  DeviceTable table;
  // Cloud fetch, router calls and portal requests: 30 s for each exchange.
  HttpClient http{HttpClient::Options{std::chrono::seconds(30)}};
  // Router login: a silent router must not hold a caller (a check, an
  // event's kicks) for ever.
  HttpClient loginHttp{HttpClient::Options{std::chrono::seconds(60)}};
  RouterSession router{config, http, loginHttp, stats};
  // Kicks not yet known to have taken, tried again at every check, and on
  // their own where checks are far apart (the timer, started by main).
  PendingKicks kicks{stats};
  PendingKickTimer pendingKickTimer{router, kicks};
  // The check's portal requests, several at once over kept-open connections.
  HttpBatch portalRequests{http, config.portal_concurrency};
  // This host's clock against the cloud's, from each fetch's Date header.
  ClockSkewWatch clockSkew;
  // The MACs held in this run and lost, and the brake on a sync's drops.
  RevokedMacs revoked{stats,
                      {.mode = config.reconcile,
                       .maxDropPercent = config.reconcile_max_drop,
                       .maxKicks = config.reconcile_max_kicks,
                       .line = [](const std::string& line) { plainErrorLine(line); }}};
};

// Creates the table's four indexes in their fixed order.
inline void createDeviceIndexes(DeviceTable& table) {
  for (const char* member : {"Mac", "Auth", "Online", "Name"}) table.createIndex(member);
}

}  // namespace nas
