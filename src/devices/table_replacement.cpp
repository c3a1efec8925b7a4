// A new content for the whole device table, built apart and swapped in.
#include <string>
#include <vector>

#include "devices/device_table.h"
#include "devices/table_state.h"
#include "platform/heap_settings.h"

namespace nas {

struct DeviceTable::Replacement::Content : DeviceTable::State::Content {};

std::unique_ptr<DeviceTable::Replacement> DeviceTable::beginReplacement() {
  refuseNesting();
  std::unique_ptr<Replacement> replacement(new Replacement(*state_, state_->newerWords.begin()));
  // Taken without the table's mutex, which an event's kicks may hold: the
  // Name index is built whether the table has it yet or not (visitByName()
  // gives the same with or without it).
  replacement->content_->records.nameIndexed = true;
  replacement->content_->mostRecords = state_->mostRecords.load();
  return replacement;
}

DeviceTable::Replacement::Replacement(State& table, std::uint64_t mark)
    : table_(table), mark_(mark), content_(std::make_unique<Content>()) {}

DeviceTable::Replacement::~Replacement() {
  const std::size_t released = content_->records.destroyAll();
  content_.reset();
  table_.newerWords.end(mark_);
  if (released >= State::kReleaseWorthTrimming) returnFreeHeap();
}

DeviceTable::Transaction::StoreResult DeviceTable::Replacement::storeDevice(std::string_view key,
                                                                            const Device& device) {
  const std::optional<Clock::rep> expiry = table_.expiryFor(device.ExpiredAt);
  if (!expiry) return Transaction::StoreResult::kBadExpiry;
  Content& content = *content_;
  if (content.records.size() >= content.mostRecords && !content.records.byHash.find(key))
    return Transaction::StoreResult::kTableFull;
  content.put(Record::textsOf(key, device), device.Auth, device.Online, *expiry);
  return Transaction::StoreResult::kStored;
}

std::size_t DeviceTable::Replacement::size() const { return content_->records.size(); }

void DeviceTable::Replacement::visitAll(const Transaction::Visitor& visit) const {
  for (KeyTree::Cursor at = content_->records.byKey.begin(); at.valid(); at.next())
    visit(at.get()->key(), at.get()->view());
}

DeviceTable::Transaction::Replaced DeviceTable::Transaction::replaceAll(Replacement& replacement) {
  State::Content& content = *replacement.content_;
  Replaced outcome;
  const Clock::time_point now = state_.steadyNow();
  outcome.keptClients = state_.newerWords.since(replacement.mark_);
  for (const std::string& name : outcome.keptClients) {
    // The list's word on this client is older than the one the table holds.
    for (Record* listed : content.records.named(name)) {
      content.records.unlink(listed);
      Record::destroy(listed);
    }
    for (const Record* held : state_.records.named(name)) {
      if (held->expiredAt(now)) continue;
      content.put(held->texts(), held->auth(), held->online(), held->expiry);
      ++outcome.kept;
    }
  }
  outcome.stored = content.records.size() - outcome.kept;
  state_.swapRecords(content);
  state_.replacements.fetch_add(1, std::memory_order_release);
  state_.undo.push_back({.kind = State::Undo::Kind::kReplaced, .replaced = &content});
  return outcome;
}

}  // namespace nas
