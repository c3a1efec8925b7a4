#include "devices/store_again.h"

#include "platform/log.h"

namespace nas {

void storeAgain(DeviceTable::Transaction& tx, const std::string& key, const Device& device) {
  if (tx.storeDevice(key, device) == DeviceTable::Transaction::StoreResult::kBadExpiry)
    plainErrorLine("device " + key + " not updated: its expiry cannot be read");
}

}  // namespace nas
