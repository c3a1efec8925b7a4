// What a sync's swap took from the table, told to the revoked MACs (see
// router/revoked_macs.h): the MACs the old content held and the new one
// does not, and those the new one stores again.
//
// All of it outside the table's mutex, by the thread that builds the
// replacement: the list's keys are taken before the swap, the old content's
// are read after it, before the replacement is destroyed. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/device_table.h"
#include "router/revoked_macs.h"

namespace nas {

class SyncRevocations {
 public:
  // Before the swap: the new content's keys.
  explicit SyncRevocations(const DeviceTable::Replacement& listed);

  // After it: `old` holds the table's old content, `replaced` is what
  // replaceAll() said. `answeredCode`: the code of an answer other than 200.
  void swapped(RevokedMacs& revoked, const DeviceTable::Replacement& old,
               const DeviceTable::Transaction::Replaced& replaced,
               std::optional<std::int64_t> answeredCode) const;

 private:
  bool listed(std::string_view key) const;

  // Hashes of the list's keys, in ascending order: a tenth of the memory of
  // the keys themselves. A key that only shares a hash with a listed one is
  // taken as listed, at odds no real site meets.
  std::vector<std::uint64_t> listed_;
};

}  // namespace nas
