#include "cloud/client_list_sync.h"

#include <strings.h>

#include <chrono>

#include "core/exit_status.h"
#include "core/request_url.h"
#include "platform/heap_settings.h"
#include "platform/json/json.h"
#include "platform/log.h"

namespace nas {
namespace {

constexpr std::int64_t kListFollows = 200;
constexpr std::int64_t kCredentialsWrong = 42207;
// Some 150 bytes a device: room for 200,000 ahead of use, taken as touched.
constexpr std::size_t kHeapReserveForAList = 32u << 20;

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

std::size_t storeClientDevices(DeviceTable& table, const json::Value& macs, const std::string& name,
                               const std::string& password, const std::string& expiredAt) {
  // The name is left out of the line when it is the problem.
  if (name.size() > kMaxNameBytes) {
    plainErrorLine("client not stored: its name is " + std::to_string(name.size()) +
                   " bytes long (at most " + std::to_string(kMaxNameBytes) + ")");
    return 0;
  }
  if (password.size() > kMaxPasswordBytes) {
    plainErrorLine("client " + name + " not stored: its password is " +
                   std::to_string(password.size()) + " bytes long (at most " +
                   std::to_string(kMaxPasswordBytes) + ")");
    return 0;
  }
  std::size_t listed = 0;
  macs.forEach([&](const json::Value&) { ++listed; });
  if (listed > kMaxMacsPerClient) {
    plainErrorLine("client " + name + " not stored: it lists " + std::to_string(listed) +
                   " MACs (at most " + std::to_string(kMaxMacsPerClient) + ")");
    return 0;
  }
  std::size_t stored = 0;
  macs.forEach([&](const json::Value& macValue) {
    Device device;
    device.Mac = macValue.text();
    // An empty key would be searched for as an empty keyword, which the
    // router reads as every session.
    if (device.Mac.empty()) {
      plainErrorLine("device of " + name + " not stored: its MAC is empty");
      return;
    }
    if (device.Mac.size() > kMaxMacBytes) {
      plainErrorLine("device of " + name + " not stored: its MAC is " +
                     std::to_string(device.Mac.size()) + " bytes long (at most " +
                     std::to_string(kMaxMacBytes) + ")");
      return;
    }
    device.Name = name;
    device.Password = password;
    device.ExpiredAt = expiredAt;
    DeviceTable::Transaction::StoreResult result = DeviceTable::Transaction::StoreResult::kStored;
    table.update("client store", [&](DeviceTable::Transaction& tx) {
      result = tx.storeDevice(device.Mac, device);
      return true;
    });
    if (result == DeviceTable::Transaction::StoreResult::kStored) ++stored;
    if (result == DeviceTable::Transaction::StoreResult::kBadExpiry)
      plainErrorLine("device " + device.Mac + " of " + name +
                     " not stored: its expiry cannot be read as a time in Asia/Shanghai");
  });
  return stored;
}

std::size_t storeClientList(DeviceTable& table, const json::Value& clients) {
  // A record per device, each a small allocation of its own, in fresh memory.
  const HeapReserve reserve(kHeapReserveForAList);
  std::size_t stored = 0;
  clients.forEach([&](const json::Value& client) {
    if (client.kind() != json::Kind::kObject) return;
    stored += storeClientDevices(table, client.get("mac"), client.get("name").text(),
                                 client.get("password").text(), client.get("expired_at").text());
  });
  return stored;
}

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
  if (status == kCredentialsWrong) {
    logEntry("[ostrevan][422]Nas Identifier/AccessKey Wrong");
    exitWith(ExitStatus::FatalCondition);
  }
  if (status != kListFollows) return;

  sync.devicesStored = storeClientList(agent.table, json::get(body, "data"));
  agent.stats.recordSync(sync);
  logEntry("[local][200]Sync Mac To DB");
}

}  // namespace nas
