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

// The router's device and session lists applied to the table, the flags
// reset first: what the rest of a check works from.
struct RouterMarks {
  CallAnswer users;
  PendingKicks::Clock::time_point usersAskedAt;
  std::vector<std::string> withoutRecord;
  bool listed = false;
};

RouterMarks markFromRouter(Agent& agent) {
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
  RouterMarks marks;
  marks.usersAskedAt = PendingKicks::Clock::now();
  marks.users = askRouterAuthUsers(agent.router, std::move(online.body));
  marks.listed = markRouterAuthUsers(marks.users, agent.table, &marks.withoutRecord);
  return marks;
}

}  // namespace

CheckSummary checkDeviceAuthStatus(Agent& agent) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t replacementsBefore = agent.table.replacements();
  std::vector<PendingKicks::Kick> kickAgain;
  {
    const RouterMarks marks = markFromRouter(agent);
    // The pending kicks are judged by the same list.
    if (marks.users.status == CallAnswer::Status::kSuccess)
      kickAgain = agent.kicks.judge(marks.users.body, marks.usersAskedAt);
    if (marks.listed) reconcileSessions(agent, marks.withoutRecord, kickAgain);
  }
  // A sync that swapped in its new table meanwhile (the half-hourly one
  // comes on the minute, as checks do) left records without this check's
  // marks, and the portal requests would go to none of them: the router
  // is asked once more.
  if (agent.table.replacements() != replacementsBefore) markFromRouter(agent);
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
