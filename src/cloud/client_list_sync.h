// The client-list sync: replaces the device table with the cloud service's
// list of authorised clients, one expiring record per device MAC.
//
// Runs at start-up, from the schedule at minutes 0 and 30, and after each
// MQTT reconnection. The answer is read and the new content built apart from
// the table, then swapped in by one short transaction: every other task sees
// the table before or after the sync, never empty or half filled. A failed
// fetch (or an answer without a code) keeps the table as it is; another code
// than 200 and 42207 empties it.
//
// The newer word wins: a client whose change event is handled after the
// sync's request was sent keeps the records that the event left; the list's
// entries for it (its name with A-Z folded, as events match it) are not
// stored. Thread-safe; runs may overlap, each heeding the events newer than
// its own request.
#pragma once

#include "agent.h"

namespace nas {

// Ends the process when the service rejects the identifier or access key.
void syncNasClients(Agent& agent);

}  // namespace nas
