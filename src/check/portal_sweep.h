// The check's portal sweep: every device that is online, has an IP and is
// not authenticated gets one portal request, and is marked authenticated
// once that request has finished; the table is never held across the
// network.
//
// The work is collected in one short transaction, in ascending key order.
// Up to the configured concurrency of requests are in flight at once, started
// in that order; just before a request starts, the device is looked up again
// in a short transaction, and one that an event has removed or that has been
// stored afresh since (by an event or a sync) gets no request. Each Auth User
// line is written in the same order, once its request has finished, and the
// device is then marked in a short transaction of its own unless it has been
// stored afresh meanwhile (it keeps the flags that store gave it).
//
// A portal that fails three requests in a row at the transport level is
// given up for the run: no more requests are started, the devices not yet
// sent keep Auth false for the next check, and one plain line says so.
//
// Thread-safe: the sweeps of overlapping checks may run at once.
#pragma once

#include <cstddef>

#include "agent.h"
#include "check/check_cycle.h"

namespace nas {

// Transport failures in a row after which a sweep starts no more requests.
inline constexpr std::size_t kPortalFailuresThatEndTheSweep = 3;

// Fills in the summary's figures: the table as the work was collected, the
// devices the sweep marked, and its requests.
CheckSummary authenticateOnlineDevices(Agent& agent);

}  // namespace nas
