#include "check/check_cycle.h"

#include "check/portal_request.h"
#include "devices/store_again.h"
#include "platform/log.h"
#include "router/router_devices.h"

namespace nas {
namespace {

void resetFlags(DeviceTable& table) {
  table.update([](DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view key, const DeviceView& device) {
      Device reset = device.toDevice();
      reset.Online = false;
      reset.Auth = false;
      storeAgain(tx, std::string(key), reset);
    });
    return true;
  });
}

CheckSummary authenticateOnlineDevices(Agent& agent) {
  CheckSummary summary;
  agent.table.update([&](DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view key, const DeviceView& device) {
      ++summary.devices;
      if (device.Online) ++summary.online;
      if (!device.Online || device.Auth || device.IP.empty()) {
        if (device.Auth) ++summary.authenticated;
        return;
      }
      Device authenticated = device.toDevice();
      auth(agent, authenticated.Name, authenticated.Password, authenticated.IP, authenticated.Mac);
      authenticated.Auth = true;
      storeAgain(tx, std::string(key), authenticated);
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
