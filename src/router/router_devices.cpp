#include "router/router_devices.h"

#include "platform/json.h"
#include "platform/log.h"
#include "router/router_call.h"

namespace nas {
namespace {

// Visits the rows at Data.data of a successful answer.
template <typename VisitRow>
void forEachRow(const CallAnswer& answer, VisitRow&& visit) {
  json::get(answer.body, "Data.data").forEach(visit);
}

// Stores `device` again under its key; the stored record existed a moment
// ago, so an unreadable expiry is not expected here and only noted.
void storeAgain(DeviceTable::Transaction& tx, const std::string& key, const Device& device) {
  if (tx.storeDevice(key, device) == DeviceTable::Transaction::StoreResult::kBadExpiry)
    plainErrorLine("device " + key + " not updated: its expiry cannot be read");
}

std::string kickFailure(const CallAnswer& answer) {
  switch (answer.status) {
    case CallAnswer::Status::kTransportFailed:
      return answer.error;
    case CallAnswer::Status::kKeptExpiring:
      return "session key kept expiring";
    default:
      return "router answered Result " + std::to_string(answer.result);
  }
}

}  // namespace

void syncRouterOnlineDevices(RouterSession& session, DeviceTable& table) {
  CallAnswer answer = callRouter(session, "show", "monitor_lanip", onlineDevicesParam());
  if (answer.status != CallAnswer::Status::kSuccess) return;
  forEachRow(answer, [&](const json::Value& row) {
    std::string mac = row.get("mac").text();
    std::string ip = row.get("ip_addr").text();
    table.update([&](DeviceTable::Transaction& tx) {
      std::optional<Device> device = tx.get(mac);
      if (!device) return true;
      device->Online = true;
      device->IP = std::move(ip);
      storeAgain(tx, mac, *device);
      return true;
    });
  });
}

void syncRouterAuthUsers(RouterSession& session, DeviceTable& table) {
  CallAnswer answer = callRouter(session, "show", "ppp_online", authUsersParam(""));
  if (answer.status != CallAnswer::Status::kSuccess) return;
  forEachRow(answer, [&](const json::Value& row) {
    std::string mac = row.get("mac").text();
    table.update([&](DeviceTable::Transaction& tx) {
      std::optional<Device> device = tx.get(mac);
      if (!device) return true;
      device->Auth = true;
      storeAgain(tx, mac, *device);
      return true;
    });
  });
}

void kickMac(RouterSession& session, const std::string& mac) {
  CallAnswer search = callRouter(session, "show", "ppp_online", authUsersParam(mac));
  if (search.status != CallAnswer::Status::kSuccess) return;
  forEachRow(search, [&](const json::Value& row) {
    std::int64_t id = row.get("id").integer();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      CallAnswer kick = callRouter(session, "kick", "ppp_online", kickParam(id));
      if (kick.status == CallAnswer::Status::kSuccess) return;
      plainErrorLine("kick of session " + std::to_string(id) + " for MAC " + mac + " failed (" +
                     kickFailure(kick) + ")" + (attempt == 1 ? ", trying once more" : ""));
    }
  });
}

}  // namespace nas
