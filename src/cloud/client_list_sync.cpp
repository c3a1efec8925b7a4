#include "cloud/client_list_sync.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "cloud/client_store.h"
#include "cloud/sync_revocations.h"
#include "core/exit_status.h"
#include "core/request_url.h"
#include "core/tls_peer.h"
#include "platform/ascii.h"
#include "platform/json/json.h"
#include "platform/log.h"

namespace nas {
namespace {

constexpr std::int64_t kListFollows = 200;
constexpr std::int64_t kCredentialsWrong = 42207;

// Tells the operator when this host's clock and the answer's Date differ
// by more than the watch tolerates (an answer without Date says nothing).
void watchClock(ClockSkewWatch& watch, const HttpResponse& response,
                std::chrono::system_clock::time_point arrived) {
  for (const auto& [name, value] : response.headers) {
    if (strcasecmp(name.c_str(), "Date") != 0) continue;
    if (auto date = parseHttpDate(value))
      if (auto line = watch.observe(*date, arrived)) plainErrorLine(*line);
    return;
  }
}

}  // namespace

void syncNasClients(Agent& agent) {
  HttpRequest request;
  request.url = agent.config.cloud_api_url + "/callback/client";
  requireBuildableUrl(request.url);
  request.headers = {{"Identifier", agent.config.nas_identifier},
                     {"Access-Key", agent.config.nas_access_key}};

  using Outcome = AgentStats::SyncOutcome;
  AgentStats::LastSync sync;
  // Begun before the request goes out: a client whose event is handled
  // from here on keeps what the event left, whatever this answer says.
  std::unique_ptr<DeviceTable::Replacement> replacement = agent.table.beginReplacement();
  HttpResult result = agent.http.perform(request);
  sync.when = std::chrono::system_clock::now();
  if (!result.ok) {
    agent.stats.recordSync(sync);
    if (result.certificateRefusal) {
      agent.stats.recordCertificateRefusal(TlsPeer::kCloud, result.certificateRefusal->reason);
      plainErrorLine(certificateRefusalLine(TlsPeer::kCloud, *result.certificateRefusal));
    } else {
      plainErrorLine(result.error);
    }
    return;  // the table keeps what it has until the next run
  }
  watchClock(agent.clockSkew, result.response, std::chrono::system_clock::now());
  const std::string& body = result.response.body;
  json::Value code = json::get(body, "code");
  logEntry("[ostrevan][" + code.text() + "]Fetch Users\n");
  // No code at all is not the service speaking (a proxy's error page, a
  // cut-off answer): keep the table as for a transport failure.
  if (!code.present()) {
    sync.outcome = Outcome::kNoCode;
    agent.stats.recordSync(sync);
    return;
  }

  std::int64_t status = code.integer();
  sync.code = status;
  sync.outcome = status == kListFollows ? Outcome::kListStored : Outcome::kOtherCode;
  if (status == kCredentialsWrong) {
    agent.stats.recordSync(sync);
    fatal(ExitStatus::FatalCondition, "[ostrevan][422]Nas Identifier/AccessKey Wrong");
  }
  // The new content is made apart while every other task goes on with the
  // table as it is; another code than 200 makes it empty.
  if (status == kListFollows)
    storeClientList(*replacement, json::get(body, "data"), agent.table.recordLimit());
  // What the swap drops is found outside the table's mutex: the list's keys
  // now, the old content's after the swap.
  const SyncRevocations revocations(*replacement);
  DeviceTable::Transaction::Replaced swap;
  agent.table.update("sync: swap", [&](DeviceTable::Transaction& tx) {
    const DeviceTable::Transaction::Replaced replaced = tx.replaceAll(*replacement);
    swap = replaced;
    if (status == kListFollows) sync.devicesStored = replaced.stored;
    // Here the table holds the new content: a MAC is stored again by this
    // sync when tx.find(mac) finds it and its Name, A-Z folded, is none of
    // replaced.keptClients (those keep what their events left). Such a MAC
    // is authorised again: its pending kick, if any, is no longer wanted.
    agent.kicks.authorisedAgainWhere([&](std::string_view mac) {
      const std::optional<DeviceView> stored = tx.find(mac);
      if (!stored) return false;
      return std::none_of(
          replaced.keptClients.begin(), replaced.keptClients.end(),
          [&](const std::string& kept) { return equalsIgnoringAsciiCase(kept, stored->Name); });
    });
    return true;
  });
  revocations.swapped(agent.revoked, *replacement, swap,
                      status == kListFollows ? std::nullopt : std::optional<std::int64_t>(status));
  agent.stats.recordSync(sync);
  // The old content goes outside the lock (and back to the system when it
  // was large), before the line that says the sync is done.
  replacement.reset();
  if (status == kListFollows) logEntry("[local][200]Sync Mac To DB");
}

}  // namespace nas
