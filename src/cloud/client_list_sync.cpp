#include "cloud/client_list_sync.h"

#include <strings.h>

#include <chrono>

#include "cloud/client_store.h"
#include "core/exit_status.h"
#include "core/request_url.h"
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
  HttpResult result = agent.http.perform(request);
  sync.when = std::chrono::system_clock::now();
  if (!result.ok) {
    agent.stats.recordSync(sync);
    plainErrorLine(result.error);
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

  agent.table.update("sync: clear", [](DeviceTable::Transaction& tx) {
    tx.removeAll();
    return true;
  });

  std::int64_t status = code.integer();
  sync.code = status;
  sync.outcome = status == kListFollows ? Outcome::kListStored : Outcome::kOtherCode;
  if (status != kListFollows) agent.stats.recordSync(sync);
  if (status == kCredentialsWrong)
    fatal(ExitStatus::FatalCondition, "[ostrevan][422]Nas Identifier/AccessKey Wrong");
  if (status != kListFollows) return;

  sync.devicesStored = storeClientList(agent.table, json::get(body, "data"));
  agent.stats.recordSync(sync);
  logEntry("[local][200]Sync Mac To DB");
}

}  // namespace nas
