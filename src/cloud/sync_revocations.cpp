#include "cloud/sync_revocations.h"

#include <string>
#include <string_view>
#include <vector>

namespace nas {

void noteSwapped(RevokedMacs& revoked, DeviceTable::Transaction& tx,
                 const DeviceTable::Replacement& old,
                 const DeviceTable::Transaction::Replaced& replaced,
                 std::optional<std::int64_t> answeredCode) {
  // The records of clients with a newer word are still in the table, so
  // they are no drops.
  std::vector<std::string> dropped;
  old.visitKeys([&](std::string_view key) {
    if (!tx.find(key)) dropped.emplace_back(key);
  });
  revoked.synced(
      dropped, old.size(), replaced.stored + replaced.kept,
      [&tx](std::string_view mac) { return tx.find(mac).has_value(); }, answeredCode);
}

}  // namespace nas
