// Storing a record that the table held a moment ago once more, changed (its
// flags, say). Such a record's expiry was readable when it was stored, so an
// unreadable one is not expected here and is only noted on standard error.
//
// Runs inside the caller's transaction, on the thread that holds it.
#pragma once

#include <string>

#include "devices/device.h"
#include "devices/device_table.h"

namespace nas {

void storeAgain(DeviceTable::Transaction& tx, const std::string& key, const Device& device);

}  // namespace nas
