// The client-list sync: replaces the device table with the cloud service's
// list of authorised clients, one expiring record per device MAC.
//
// Runs at start-up, from the schedule at minutes 0 and 30, and after each
// MQTT reconnection. The list is fetched before the table is emptied, so a
// failed fetch keeps the authorisations the agent has. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "agent.h"
#include "platform/json/json.h"

namespace nas {

// Ends the process when the service rejects the identifier or access key.
void syncNasClients(Agent& agent);

// Bounds on what one client brings into the table, far above real data: its
// name and password are copied into the record of each of its devices, so a
// single answer or event could otherwise make the agent hold gigabytes.
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxMacBytes = 64;
inline constexpr std::size_t kMaxMacsPerClient = 100000;

// Stores one record per MAC of a client object or event, each in a
// transaction of its own. Refused with a plain line, and nothing stored for
// it: a client whose name or password is longer than its bound or that lists
// more MACs than kMaxMacsPerClient; a device whose MAC is empty or longer
// than kMaxMacBytes. An unreadable expiry is reported (by MAC) and leaves
// that key as it was. Returns how many devices were stored.
std::size_t storeClientDevices(DeviceTable& table, const json::Value& macs, const std::string& name,
                               const std::string& password, const std::string& expiredAt);

// Stores the devices of every client object of a list (the `data` of a
// client-list answer), in list order, as storeClientDevices() does; elements
// that are no object are passed over. Returns how many devices were stored.
std::size_t storeClientList(DeviceTable& table, const json::Value& clients);

}  // namespace nas
