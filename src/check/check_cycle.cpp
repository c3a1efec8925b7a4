#include "check/check_cycle.h"

#include <chrono>
#include <future>
#include <system_error>

#include "check/portal_sweep.h"
#include "check/reconcile.h"
#include "devices/store_again.h"
#include "platform/log.h"
#include "router/kick_run.h"
#include "router/router_devices.h"

namespace nas {
namespace {

void resetFlags(DeviceTable& table) {
  table.update("check: reset flags", [](DeviceTable::Transaction& tx) {
    tx.visitAll([&](std::string_view key, const DeviceView&) {
      storeAgain(tx, key, {.online = false, .auth = false});
    });
    return true;
  });
}

}  // namespace

CheckSummary checkDeviceAuthStatus(Agent& agent) {
  const auto started = std::chrono::steady_clock::now();
  // The router is asked for its device list while the flags are reset: its
  // answer does not depend on the table, and no row of it is applied before
  // the reset's transaction has ended.
  std::future<CallAnswer> onlineDevices;
  try {
    onlineDevices =
        std::async(std::launch::async, [&agent] { return askRouterOnlineDevices(agent.router); });
  } catch (const std::system_error&) {
    // no thread to spare: one after the other
  }
  resetFlags(agent.table);
  CallAnswer online =
      onlineDevices.valid() ? onlineDevices.get() : askRouterOnlineDevices(agent.router);
  markRouterOnlineDevices(online, agent.table);
  // The session list goes into the device list's memory, already in place,
  // rather than into as much fresh memory again.
  std::vector<PendingKicks::Kick> kickAgain;
  {
    const auto usersAskedAt = PendingKicks::Clock::now();
    const CallAnswer users = askRouterAuthUsers(agent.router, std::move(online.body));
    std::vector<std::string> withoutRecord;
    const bool listed = markRouterAuthUsers(users, agent.table, &withoutRecord);
    // The pending kicks are judged by the same list.
    if (users.status == CallAnswer::Status::kSuccess)
      kickAgain = agent.kicks.judge(users.body, usersAskedAt);
    if (listed) reconcileSessions(agent, withoutRecord, kickAgain);
  }
  // What the router's list still shows is kicked again beside the portal
  // requests (neither holds the table); the check ends once both have.
  std::future<void> kicksAgain;
  if (!kickAgain.empty()) {
    try {
      kicksAgain = std::async(std::launch::async, [&agent, &kickAgain] {
        runKicks(agent.router, agent.kicks, kickAgain, KickRunFor::kPendingRetry);
      });
    } catch (const std::system_error&) {
      runKicks(agent.router, agent.kicks, kickAgain, KickRunFor::kPendingRetry);
    }
  }
  CheckSummary summary;
  try {
    summary = authenticateOnlineDevices(agent);
  } catch (...) {
    if (kicksAgain.valid()) kicksAgain.wait();
    throw;
  }
  if (kicksAgain.valid()) kicksAgain.get();
  agent.stats.recordCheck({std::chrono::system_clock::now(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started),
                           summary.requestsSent, summary.requestsFailed, summary.devicesLeft});
  logEntry("[local][200]Complete Check Auth Status");
  return summary;
}

}  // namespace nas
