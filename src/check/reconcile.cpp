#include "check/reconcile.h"

#include "router/kick_mac.h"

namespace nas {

void reconcileSessions(Agent& agent, const std::vector<std::string>& withoutRecord) {
  const RevokedMacs::Look look = agent.revoked.looked(withoutRecord);
  for (const std::string& mac : look.toKick) kickMac(agent.router, mac);
}

}  // namespace nas
