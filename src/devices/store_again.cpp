/*
 * Passes the store to the transaction and tells the caller only whether a live record was there.
 */
#include "devices/store_again.h"

#include <string>

#include "platform/log.h"

namespace nas {

bool storeAgain(DeviceTable::Transaction& tx, std::string_view key,
                const DeviceTable::Transaction::Change& change) {
  const std::optional<DeviceTable::Transaction::StoreResult> stored = tx.storeAgain(key, change);
  if (stored == DeviceTable::Transaction::StoreResult::kBadExpiry)
    plainErrorLine("device " + std::string(key) + " not updated: its expiry cannot be read");
  // An unreadable expiry still returns true.
  return stored.has_value();
}

}  // namespace nas
