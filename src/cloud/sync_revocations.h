// What a sync's swap took from the table, told to the revoked MACs (see
// router/revoked_macs.h): the MACs the old content held and the new one
// does not, and those it stores again.
//
// Called inside the swap's transaction, by the thread that built the
// replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "devices/device_table.h"
#include "router/revoked_macs.h"

namespace nas {

// `old` holds the table's content from before the swap; `replaced` is what
// replaceAll() said. `answeredCode`: the code of an answer other than 200.
void noteSwapped(RevokedMacs& revoked, DeviceTable::Transaction& tx,
                 const DeviceTable::Replacement& old,
                 const DeviceTable::Transaction::Replaced& replaced,
                 std::optional<std::int64_t> answeredCode);

}  // namespace nas
