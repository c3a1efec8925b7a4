#include "check/reconcile.h"

#include <algorithm>
#include <memory>

#include "router/kick_run.h"
#include "router/mac_address.h"

namespace nas {

void reconcileSessions(Agent& agent, const std::vector<std::string>& withoutRecord,
                       const std::vector<PendingKicks::Kick>& pendingAlready) {
  // A MAC the pending kicks already kick again is theirs: it is neither
  // kicked twice nor counted against this check's cap.
  const RevokedMacs::Look look =
      agent.revoked.looked(withoutRecord, [&pendingAlready](std::string_view mac) {
        return std::any_of(
            pendingAlready.begin(), pendingAlready.end(),
            [mac](const PendingKicks::Kick& kick) { return sameMacAddress(kick.mac, mac); });
      });
  std::vector<PendingKicks::Kick> kicks;
  kicks.reserve(look.toKick.size());
  for (std::size_t i = 0; i < look.toKick.size(); ++i) {
    const std::string& client = look.toKickClients[i];
    kicks.push_back(
        {look.toKick[i], client.empty() ? nullptr : std::make_shared<const std::string>(client)});
  }
  // Through the pending kicks: one that does not take is kicked again once
  // the router's list still shows it.
  if (!kicks.empty()) runKicks(agent.router, agent.kicks, kicks, KickRunFor::kEvent);
}

}  // namespace nas
