#include "check/check_cycle.h"

#include <chrono>

#include "check/portal_sweep.h"
#include "devices/store_again.h"
#include "platform/log.h"
#include "router/router_devices.h"

namespace nas {
namespace {

void resetFlags(DeviceTable& table) {
  table.update("check: reset flags", [](DeviceTable::Transaction& tx) {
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
  const auto started = std::chrono::steady_clock::now();
  resetFlags(agent.table);
  syncRouterOnlineDevices(agent.router, agent.table);
  syncRouterAuthUsers(agent.router, agent.table);
  CheckSummary summary = authenticateOnlineDevices(agent);
  agent.stats.recordCheck({std::chrono::system_clock::now(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started),
                           summary.requestsSent, summary.requestsFailed, summary.devicesLeft});
  logEntry("[local][200]Complete Check Auth Status");
  return summary;
}

}  // namespace nas
