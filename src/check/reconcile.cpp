#include "check/reconcile.h"

#include <algorithm>

#include "router/kick_run.h"
#include "router/mac_address.h"

namespace nas {

void reconcileSessions(Agent& agent, const std::vector<std::string>& withoutRecord,
                       const std::vector<PendingKicks::Kick>& pendingAlready) {
  const RevokedMacs::Look look = agent.revoked.looked(withoutRecord);
  std::vector<PendingKicks::Kick> kicks;
  kicks.reserve(look.toKick.size());
  for (const std::string& mac : look.toKick) {
    // The pending kicks already kick this MAC again.
    const bool handled = std::any_of(
        pendingAlready.begin(), pendingAlready.end(),
        [&mac](const PendingKicks::Kick& kick) { return sameMacAddress(kick.mac, mac); });
    if (!handled) kicks.push_back({mac, nullptr});
  }
  // Through the pending kicks: one that does not take is kicked again once
  // the router's list still shows it.
  if (!kicks.empty()) runKicks(agent.router, agent.kicks, kicks, KickRunFor::kEvent);
}

}  // namespace nas
