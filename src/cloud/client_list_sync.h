// The client-list sync: replaces the device table with the cloud service's
// list of authorised clients, one expiring record per device MAC.
//
// Runs at start-up, from the schedule at minutes 0 and 30, and after each
// MQTT reconnection. The list is fetched before the table is emptied, so a
// failed fetch keeps the authorisations the agent has. Thread-safe.
#pragma once

#include "agent.h"

namespace nas {

// Ends the process when the service rejects the identifier or access key.
void syncNasClients(Agent& agent);

}  // namespace nas
