// Storing a record again inside a transaction, with the one report a store
// can need: an expiry that cannot be read leaves the record as it was.
// A free function over the caller's transaction; no state of its own.
#pragma once

#include <string>

#include "devices/device_table.h"
#include "platform/log.h"

namespace nas {

inline void storeAgain(DeviceTable::Transaction& tx, const std::string& key, const Device& device) {
  if (tx.storeDevice(key, device) == DeviceTable::Transaction::StoreResult::kBadExpiry)
    plainErrorLine("device " + key + " not updated: its expiry cannot be read");
}

}  // namespace nas
