// Storing a client's devices, as the client-list sync and the change events
// do: one expiring record per MAC, within bounds on what one client may
// bring in and on the whole table.
//
// Free functions: an event's stores go into the device table, each a
// transaction of its own (thread-safe); a list's go into a replacement that
// the calling thread builds apart (see DeviceTable::Replacement).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "devices/device_table.h"
#include "platform/json/json.h"

namespace nas {

// Bounds on what one client brings into the table, far above real data. A
// client's texts are shared by its records, so these bound the memory of a
// client's texts, and the number of its records that of its devices.
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxMacBytes = 64;
inline constexpr std::size_t kMaxMacsPerClient = 100000;

// Told of each MAC an event stored (authorised again: see PendingKicks).
using StoredMac = std::function<void(std::string_view mac)>;

// Stores one record per MAC of an event into the table, each in a
// transaction of its own; `onStored` is told of each one stored. Refused
// with a plain line, and nothing stored for it: a client whose name or
// password is longer than its bound or that lists more MACs than
// kMaxMacsPerClient; a device whose MAC is empty or longer
// than kMaxMacBytes. An unreadable expiry is reported (by MAC) and leaves
// that key as it was. When the table is full (its bound, NAS_MAX_DEVICES),
// storing stops with one plain line and the rest of the event's devices are
// left out. Returns how many devices were stored.
std::size_t storeClientDevices(DeviceTable& table, const json::Value& macs, const std::string& name,
                               const std::string& password, const std::string& expiredAt,
                               const StoredMac& onStored = {});

// What storeClientList() did.
struct ListStored {
  std::size_t devices = 0;  // stored
  std::size_t leftOut = 0;  // MACs beyond the table's bound, not stored
};

// Stores the devices of every client object of a list (the `data` of a
// client-list answer) into `replacement`, in list order, as
// storeClientDevices() does; elements that are no object are passed over.
// When the bound is reached, storing stops with one plain line that says how
// many MACs were left out.
ListStored storeClientList(DeviceTable::Replacement& replacement, const json::Value& clients,
                           std::size_t bound);

}  // namespace nas
