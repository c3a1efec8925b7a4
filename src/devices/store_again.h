// Storing a record that the table holds once more, changed (its flags, say).
// Such a record's expiry was readable when it was stored, so an unreadable
// one is not expected here and is only noted on standard error.
//
// Runs inside the caller's transaction, on the thread that holds it.
#pragma once

#include <string_view>

#include "devices/device_table.h"

namespace nas {

// The store-device operation over the live record under `key` with `change`
// applied; false when there is no live record under the key.
bool storeAgain(DeviceTable::Transaction& tx, std::string_view key,
                const DeviceTable::Transaction::Change& change);

}  // namespace nas
