/*
 * Works out which records a sync dropped by comparing two sets of keys through their hashes: the
 * constructor stores the new content's hashes, and swapped() looks up each old key there, then
 * hands the misses to RevokedMacs::synced() in one call.
 */
#include "cloud/sync_revocations.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace nas {
namespace {

// Folds only A to Z, and only in `name`: Alice equals alice, but a capital in `folded` never
// matches.
bool sameFolded(std::string_view name, std::string_view folded) {
  if (name.size() != folded.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != folded[i]) return false;
  }
  return true;
}

}  // namespace

SyncRevocations::SyncRevocations(const DeviceTable::Replacement& listed) {
  listed_.reserve(listed.size());
  listed.visitAll([this](std::string_view key, const DeviceView&) {
    listed_.push_back(std::hash<std::string_view>{}(key));
  });
  // listed() uses a binary search, which needs this order.
  std::sort(listed_.begin(), listed_.end());
}

bool SyncRevocations::listed(std::string_view key) const {
  return std::binary_search(listed_.begin(), listed_.end(), std::hash<std::string_view>{}(key));
}

void SyncRevocations::swapped(RevokedMacs& revoked, const DeviceTable::Replacement& old,
                              const DeviceTable::Transaction::Replaced& replaced,
                              std::optional<std::int64_t> answeredCode) const {
  std::vector<std::string> dropped;
  std::vector<std::string_view> clients;  // into `old`'s records, alive meanwhile
  // A return here skips one device, not the walk. `dropped` and `clients` grow together, so equal
  // indexes belong to the same record.
  old.visitAll([&](std::string_view key, const DeviceView& device) {
    if (listed(key)) return;
    // The clients with a newer word keep their records.
    for (const std::string& kept : replaced.keptClients)
      if (sameFolded(device.Name, kept)) return;
    dropped.emplace_back(key);
    clients.push_back(device.Name);
  });
  revoked.synced(
      dropped, old.size(), replaced.stored + replaced.kept,
      [this](std::string_view mac) { return listed(mac); }, answeredCode, clients);
}

}  // namespace nas
