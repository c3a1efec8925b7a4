#include "check/check_cycle.h"

#include "check/portal_request.h"
#include "platform/log.h"
#include "router/router_devices.h"

namespace nas {
namespace {

void storeAgain(DeviceTable::Transaction& tx, const std::string& key, const Device& device) {
  if (tx.storeDevice(key, device) == DeviceTable::Transaction::StoreResult::kBadExpiry)
    plainErrorLine("device " + key + " not updated: its expiry cannot be read");
}

void resetFlags(DeviceTable& table) {
  table.update([](DeviceTable::Transaction& tx) {
    tx.visitAll([&](const std::string& key, const Device& device) {
      Device reset = device;  // a copy: the store replaces the visited record
      reset.Online = false;
      reset.Auth = false;
      storeAgain(tx, key, reset);
    });
    return true;
  });
}

CheckSummary authenticateOnlineDevices(Agent& agent) {
  CheckSummary summary;
  agent.table.update([&](DeviceTable::Transaction& tx) {
    tx.visitAll([&](const std::string& key, const Device& device) {
      ++summary.devices;
      if (device.Online) ++summary.online;
      if (!device.Online || device.Auth || device.IP.empty()) {
        if (device.Auth) ++summary.authenticated;
        return;
      }
      Device authenticated = device;
      auth(agent, authenticated.Name, authenticated.Password, authenticated.IP,
           authenticated.Mac);
      authenticated.Auth = true;
      storeAgain(tx, key, authenticated);
      ++summary.authenticated;
    });
    return true;
  });
  return summary;
}

}  // namespace

CheckSummary checkDeviceAuthStatus(Agent& agent) {
  resetFlags(agent.table);
  syncRouterOnlineDevices(agent.router, agent.table);
  syncRouterAuthUsers(agent.router, agent.table);
  CheckSummary summary = authenticateOnlineDevices(agent);
  logEntry("[local][200]Complete Check Auth Status");
  return summary;
}

}  // namespace nas
