// Storing a client's devices in the device table, as the client-list sync
// and the change events do: one expiring record per MAC, within bounds on
// what one client may bring in.
//
// Free functions over the device table; each store is a transaction of its
// own. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "devices/device_table.h"
#include "platform/json/json.h"

namespace nas {

// Bounds on what one client brings into the table, far above real data: its
// name and password are copied into the record of each of its devices, so a
// single answer or event could otherwise make the agent hold gigabytes.
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxMacBytes = 64;
inline constexpr std::size_t kMaxMacsPerClient = 100000;

// Told of each MAC stored (authorised again: see PendingKicks).
using StoredMac = std::function<void(std::string_view mac)>;

// Stores one record per MAC of a client object or event, each in a
// transaction of its own; `onStored` is told of each one stored. Refused
// with a plain line, and nothing stored for it: a client whose name or
// password is longer than its bound or that lists more MACs than
// kMaxMacsPerClient; a device whose MAC is empty or longer
// than kMaxMacBytes. An unreadable expiry is reported (by MAC) and leaves
// that key as it was. Returns how many devices were stored.
std::size_t storeClientDevices(DeviceTable& table, const json::Value& macs, const std::string& name,
                               const std::string& password, const std::string& expiredAt,
                               const StoredMac& onStored = {});

// Stores the devices of every client object of a list (the `data` of a
// client-list answer), in list order, as storeClientDevices() does; elements
// that are no object are passed over. Returns how many devices were stored.
std::size_t storeClientList(DeviceTable& table, const json::Value& clients,
                            const StoredMac& onStored = {});

}  // namespace nas
