// The device table's visits: every record in key order, the records of one
// Name, and the defined orders of the named indexes, made on demand.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/device_table.h"
#include "devices/table_state.h"

namespace nas {
namespace {

// Where an index member sits in the record.
enum class Member { kAuth, kOnline, kName, kIP, kMac, kPassword, kExpiredAt, kUnknown };

Member memberNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Member> kMembers[] = {
      {"Auth", Member::kAuth},
      {"Online", Member::kOnline},
      {"Name", Member::kName},
      {"IP", Member::kIP},
      {"Mac", Member::kMac},
      {"Password", Member::kPassword},
      {"ExpiredAt", Member::kExpiredAt}};
  for (const auto& [memberName, member] : kMembers)
    if (memberName == name) return member;
  return Member::kUnknown;
}

}  // namespace

void DeviceTable::Transaction::visitAll(const Visitor& visit) {
  const Clock::time_point now = state_.steadyNow();
  KeyTree::Cursor at = state_.records.byKey.begin();
  while (at.valid()) {
    if (const Record* ahead = at.peekAhead(kPrefetchDistance)) {
      __builtin_prefetch(ahead);
      __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64);
    }
    const Record* record = at.get();
    if (record->expiredAt(now)) {
      at.next();
      continue;
    }
    const std::uint64_t shape = state_.keyShape;
    visit(record->key(), record->view());
    // The visited record's bytes stay until the transaction ends, whatever
    // the visitor did (a record taken out is freed on commit; one written in
    // place keeps its key), so its key still marks the place.
    if (state_.keyShape != shape)
      at = state_.records.byKey.upperBound(record->key());
    else
      at.next();
  }
}

void DeviceTable::Transaction::visitByName(std::string_view name, const Visitor& visit) {
  if (!state_.records.nameIndexed) {
    // Without the index every record is looked at, still in key order.
    visitAll([&](std::string_view key, const DeviceView& device) {
      if (compareFolded(device.Name, name) == 0) visit(key, device);
    });
    return;
  }
  const Clock::time_point now = state_.steadyNow();
  const std::uint32_t hash = foldedHash(name);
  NameTree::Cursor at = state_.records.byName.lowerBound({hash, {}});
  while (at.valid() && at.tag() == hash) {
    const Record* record = at.get();
    const DeviceView device = record->view();
    if (compareFolded(device.Name, name) != 0 || record->expiredAt(now)) {
      at.next();
      continue;
    }
    const std::uint64_t shape = state_.nameShape;
    visit(record->key(), device);
    if (state_.nameShape != shape)
      at = state_.records.byName.upperBound({hash, record->key()});
    else
      at.next();
  }
}

bool DeviceTable::Transaction::visitIndex(std::string_view index, const Visitor& visit) {
  if (std::find(state_.indexes.begin(), state_.indexes.end(), index) == state_.indexes.end())
    return false;
  const Clock::time_point now = state_.steadyNow();
  std::vector<const Record*> order;
  const Member member = memberNamed(index);
  {
    for (KeyTree::Cursor at = state_.records.byKey.begin(); at.valid(); at.next())
      if (!at.get()->expiredAt(now)) order.push_back(at.get());
    // Key order is already the tie-break, so a stable sort on the member
    // alone gives (member, key).
    auto textOf = [](Member m, const Record* r) {
      switch (m) {
        case Member::kName:
          return r->text(Record::kName);
        case Member::kIP:
          return r->text(Record::kIP);
        case Member::kMac:
          return r->text(Record::kMac);
        case Member::kPassword:
          return r->text(Record::kPassword);
        default:
          return r->text(Record::kExpiredAt);
      }
    };
    if (member == Member::kAuth || member == Member::kOnline) {
      const bool auth = member == Member::kAuth;
      std::stable_partition(order.begin(), order.end(),
                            [auth](const Record* r) { return !(auth ? r->auth() : r->online()); });
    } else if (member != Member::kUnknown) {
      std::stable_sort(order.begin(), order.end(), [&](const Record* a, const Record* b) {
        return compareFolded(textOf(member, a), textOf(member, b)) < 0;
      });
    }
  }
  for (const Record* record : order) visit(record->key(), record->view());
  return true;
}

}  // namespace nas
