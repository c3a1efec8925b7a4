#include "check/check_cycle.h"

#include "check/portal_sweep.h"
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
