// A check's look at the router's authenticated sessions that have no record
// in the table: counted as revoked or unknown at every check (see
// router/revoked_macs.h), and, with NAS_RECONCILE=kick, the revoked ones
// kicked (never the unknown ones, nor those held by the brake).
//
// Runs on the check's task; the revoked MACs and the router session are
// shared with the other jobs.
#pragma once

#include <string>
#include <vector>

#include "agent.h"

namespace nas {

// `withoutRecord`: the sessions' MACs, as the router listed them;
// `pendingAlready`: the pending kicks the same list still showed (kicked
// again by the check, so left out here). Kicks what is to be kicked, through
// the pending kicks, before it returns.
void reconcileSessions(Agent& agent, const std::vector<std::string>& withoutRecord,
                       const std::vector<PendingKicks::Kick>& pendingAlready = {});

}  // namespace nas
