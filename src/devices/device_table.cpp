/*
 * Runs work on the device records as transactions: one mutex guards the records, a body runs under
 * it, and its result decides between commit and rollback. Both update and tryUpdate end in
 * runLocked, and stores and removals record undo entries for a rollback. Expired records are
 * hidden from find and get at once, but leave the table only when a purge pass runs, from the
 * thread of startPurge or through purgeExpired. Free heap is returned after the mutex is released,
 * so other users do not wait for it.
 */
#include "devices/device_table.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "devices/expiry.h"
#include "devices/table_state.h"
#include "platform/heap_settings.h"

namespace nas {
namespace {

std::int64_t defaultUnixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

}  // namespace

DeviceTable::DeviceTable() : DeviceTable(defaultUnixNow, [] { return Clock::now(); }) {}

DeviceTable::DeviceTable(UnixNow unixNow, std::function<Clock::time_point()> steadyNow)
    : state_(std::make_unique<State>()) {
  state_->unixNow = std::move(unixNow);
  state_->steadyNow = std::move(steadyNow);
}

// The flag is set under purgeMutex so that the purge thread cannot miss it between testing it and
// going to sleep. The join comes after the lock is released, because the thread takes purgeMutex
// again after a pass, and before state_ goes, because the thread holds a plain pointer to it.
DeviceTable::~DeviceTable() {
  {
    std::lock_guard<std::mutex> lock(state_->purgeMutex);
    state_->purgeStopping = true;
  }
  state_->purgeWake.notify_all();
  if (state_->purgeThread.joinable()) state_->purgeThread.join();
}

void DeviceTable::createIndex(const std::string& name) {
  refuseNesting();
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& state = *state_;
  if (std::find(state.indexes.begin(), state.indexes.end(), name) != state.indexes.end()) return;
  state.indexes.push_back(name);
  // Only "Name" has a tree of its own; other names are just remembered. Records stored before the
  // index was asked for are added here from the key tree.
  if (name == "Name" && !state.records.nameIndexed) {
    for (KeyTree::Cursor at = state.records.byKey.begin(); at.valid(); at.next())
      state.records.byName.insert(at.get());
    state.records.nameIndexed = true;
  }
}

void DeviceTable::limitRecords(std::size_t most) { state_->mostRecords = most; }

std::size_t DeviceTable::recordLimit() const { return state_->mostRecords.load(); }

// The mutex is not recursive, so a nested call on the same thread would lock it twice. Only the
// running thread can have stored its own id in owner, so the test needs no lock.
void DeviceTable::refuseNesting() const {
  if (state_->owner.load() == std::this_thread::get_id())
    throw std::logic_error("device table used inside one of its own transactions");
}

bool DeviceTable::update(const std::function<bool(Transaction&)>& body) {
  return update("a transaction", body);
}

std::uint64_t DeviceTable::replacements() const {
  return state_->replacements.load(std::memory_order_acquire);
}

// Takes no lock, so it can answer while a transaction holds the table. A null name means that no
// holder is recorded.
std::optional<DeviceTable::Holder> DeviceTable::holder() const {
  const char* name = state_->holderName.load(std::memory_order_acquire);
  if (name == nullptr) return std::nullopt;
  return Holder{name, Clock::time_point(
                          Clock::duration(state_->holderSince.load(std::memory_order_relaxed)))};
}

std::vector<DeviceTable::Hold> DeviceTable::takeLongestHolds() {
  refuseNesting();
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Hold> holds;
  holds.swap(state_->longestHolds);
  return holds;
}

// Empty means that the mutex was not obtained and the body never ran; false means that it ran and
// was rolled back. The first try comes before the deadline is looked at, so a patience of zero
// still gets one attempt.
std::optional<bool> DeviceTable::tryUpdate(const char* holder, std::chrono::milliseconds patience,
                                           const std::function<bool(Transaction&)>& body) {
  refuseNesting();
  // Asked again every millisecond rather than waited for: the operator's
  // views are rare, and a wake-up on every transaction's end would cost
  // every transaction.
  const auto deadline = Clock::now() + patience;
  std::unique_lock<std::mutex> lock(state_->mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  bool trim = false;
  const bool committed = runLocked(holder, body, trim);
  lock.unlock();
  if (trim) returnFreeHeap();
  return committed;
}

bool DeviceTable::update(const char* holder, const std::function<bool(Transaction&)>& body) {
  refuseNesting();
  bool trim = false;
  bool committed = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    committed = runLocked(holder, body, trim);
  }
  if (trim) returnFreeHeap();
  return committed;
}

// The caller must hold the table's mutex and, once it has released it, return the free heap if
// trim was set. If the body throws, its changes are rolled back, the exception goes on to the
// caller and trim stays as it was.
bool DeviceTable::runLocked(const char* holder, const std::function<bool(Transaction&)>& body,
                            bool& trim) {
  State::HeldBy heldBy(*state_, holder);
  state_->owner.store(std::this_thread::get_id());
  struct ClearOwner {
    State& state;
    ~ClearOwner() { state.owner.store(std::thread::id()); }
  } clearOwner{*state_};
  Transaction transaction(*state_);
  bool committed = false;
  try {
    committed = body(transaction);
  } catch (...) {
    state_->rollback();
    throw;
  }
  if (committed)
    state_->commit();
  else
    state_->rollback();
  trim = state_->takeReleaseWorthTrimming();
  return committed;
}

void DeviceTable::startPurge() {
  std::lock_guard<std::mutex> lock(state_->purgeMutex);
  if (state_->purgeThread.joinable() || state_->purgeStopping) return;
  state_->purgeThread = std::thread([state = state_.get()] {
    std::unique_lock<std::mutex> wait(state->purgeMutex);
    // The wait ends with false after a second without a stop, which runs a pass, and with true
    // once stopping, which ends the thread. purgeMutex is released during the pass, so the
    // destructor can set the flag meanwhile and this thread never holds both mutexes.
    while (!state->purgeWake.wait_for(wait, std::chrono::seconds(1),
                                      [state] { return state->purgeStopping; })) {
      wait.unlock();
      bool trim = false;
      {
        std::lock_guard<std::mutex> table(state->mutex);
        State::HeldBy heldBy(*state, "purge");
        state->purge();
        trim = state->takeReleaseWorthTrimming();
      }
      if (trim) returnFreeHeap();
      wait.lock();
    }
  });
}

void DeviceTable::onPurged(std::function<void(std::string_view key, std::string_view name)> told) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->purged = std::move(told);
}

std::size_t DeviceTable::purgeExpired() {
  refuseNesting();
  std::size_t removed = 0;
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    removed = state_->purge();
    trim = state_->takeReleaseWorthTrimming();
  }
  if (trim) returnFreeHeap();
  return removed;
}

std::size_t DeviceTable::sizeForTesting() {
  refuseNesting();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->records.byKey.size();
}

std::size_t DeviceTable::bytesForTesting() {
  refuseNesting();
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::Records& records = state_->records;
  std::size_t bytes = records.byHash.bytes() + records.byKey.nodeBytes() +
                      records.byName.nodeBytes() + records.byExpiry.nodeBytes();
  std::vector<const SharedTexts*> shared;
  for (KeyTree::Cursor at = records.byKey.begin(); at.valid(); at.next()) {
    bytes += at.get()->usedBytes();
    if (const SharedTexts* texts = at.get()->sharedTexts()) shared.push_back(texts);
  }
  // Each shared block once.
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
  for (const SharedTexts* texts : shared) bytes += texts->usedBytes();
  return bytes;
}

// Places a wall-clock expiry on the steady clock: 60 s ahead becomes the steady now plus 60 s in
// ticks. An expiry now or in the past becomes the clock's minimum, so the record counts as
// expired; text that does not parse gives no value.
std::optional<DeviceTable::Clock::rep> DeviceTable::State::expiryFor(std::string_view expiredAt) {
  std::optional<std::int64_t> expiresAt = parseExpiryUnix(expiredAt);
  if (!expiresAt) return std::nullopt;
  const std::int64_t ttl = *expiresAt - unixNow();
  const Clock::rep now = steadyNow().time_since_epoch().count();
  Clock::rep expiry = Clock::time_point::min().time_since_epoch().count();
  if (ttl > 0) {
    // An expiry far ahead (year 9999) lies beyond the clock's range: it
    // then never comes.
    constexpr Clock::rep kTicksPerSecond = Clock::period::den / Clock::period::num;
    Clock::rep ticks = 0;
    if (__builtin_mul_overflow(ttl, kTicksPerSecond, &ticks) ||
        __builtin_add_overflow(now, ticks, &expiry))
      expiry = Clock::time_point::max().time_since_epoch().count();
  }
  return expiry;
}

// Takes the cheapest of three ways: new flags and expiry only, new texts written over the old
// record, or a new record. Each pushes its undo entry before it touches the table. A null old
// means a new key.
void DeviceTable::State::store(Record* old, Record::Texts texts, bool auth, bool online,
                               Clock::rep expiry) {
  // With a TTL of 60 s, steady readings of 10.2 and 10.9 s would give 70.2 and 70.9 s for the same
  // expiry text.
  if (old && old->text(Record::kExpiredAt) == texts[Record::kExpiredAt] &&
      closeInstants(old->expiry, expiry))
    expiry = old->expiry;  // the same whole-second TTL, read at another fraction of a second
  // A record stored again for the same client keeps its form; the texts of
  // another client (or of a new key) are shared as TextSharing decides.
  SharedTexts* shared = old && old->sameClientTexts(texts)
                            ? old->sharedTexts()
                            : sharing.choose(texts[Record::kName], texts[Record::kPassword],
                                             texts[Record::kExpiredAt]);
  if (old && old->sharedTexts() == shared && old->texts() == texts) {
    undo.push_back({.kind = Undo::Kind::kRestamped,
                    .oldFlags = old->flags,
                    .record = old,
                    .oldExpiry = old->expiry});
    restamp(old, Record::flagsFor(texts, shared, auth, online), expiry);
    return;
  }
  if (old && Record::bytesFor(texts, shared) <= old->capacity()) {
    // The copy serves twice: a rollback restores from it, and texts that point into the old
    // record, as storeAgain passes them, are moved to the same offset in it. Without that, the
    // rewrite could overwrite a text before reading it.
    Record* saved = old->copy();
    undo.push_back({.kind = Undo::Kind::kRewritten, .record = old, .other = saved});
    // Texts read from the record about to be written over are read from
    // its copy instead (those in its shared block stay: the copy holds it).
    const char* from = reinterpret_cast<const char*>(old);
    const char* to = reinterpret_cast<const char*>(saved);
    const std::size_t bytes = old->usedBytes();
    for (std::string_view& text : texts) {
      if (text.data() >= from && text.data() < from + bytes)
        text = std::string_view(to + (text.data() - from), text.size());
    }
    rewrite(old, texts, shared, auth, online, expiry);
    return;
  }
  // The old record is not freed here, since the undo entry still points to it.
  Record* record = Record::make(texts, shared, auth, online, expiry);
  if (old) {
    undo.push_back({.kind = Undo::Kind::kRelinked, .record = record, .other = old});
    relink(old, record);
  } else {
    undo.push_back({.kind = Undo::Kind::kLinked, .record = record});
    link(record);
  }
}

DeviceTable::Transaction::StoreResult DeviceTable::Transaction::storeDevice(std::string_view key,
                                                                            const Device& device) {
  const std::optional<Clock::rep> expiry = state_.expiryFor(device.ExpiredAt);
  if (!expiry) return StoreResult::kBadExpiry;
  // The lookup also finds a record that has expired but is not purged yet, and storing over it
  // needs no free place. With a limit of 3 and 3 records, a known key can still be stored while a
  // fourth is refused.
  Record* old = state_.records.byHash.find(key);
  if (!old && state_.records.size() >= state_.mostRecords.load(std::memory_order_relaxed))
    return StoreResult::kTableFull;
  state_.store(old, Record::textsOf(key, device), device.Auth, device.Online, *expiry);
  return StoreResult::kStored;
}

std::optional<DeviceTable::Transaction::StoreResult> DeviceTable::Transaction::storeAgain(
    std::string_view key, const Change& change) {
  Record* old = state_.records.byHash.find(key);
  if (!old || old->expiredAt(state_.steadyNow())) return std::nullopt;
  // These are views into the stored record, not copies; store takes care of them when it writes
  // over that record.
  Record::Texts texts = old->texts();
  const std::optional<Clock::rep> expiry = state_.expiryFor(texts[Record::kExpiredAt]);
  if (!expiry) return StoreResult::kBadExpiry;
  if (change.ip) texts[Record::kIP] = *change.ip;
  state_.store(old, texts, change.auth.value_or(old->auth()), change.online.value_or(old->online()),
               *expiry);
  return StoreResult::kStored;
}

// The view reads the record in place, so it must not be used after the key is stored again or
// removed, or after the transaction; get gives a copy instead.
std::optional<DeviceView> DeviceTable::Transaction::find(std::string_view key) {
  const Record* record = state_.records.byHash.find(key);
  if (!record || record->expiredAt(state_.steadyNow())) return std::nullopt;
  return record->view();
}

std::optional<Device> DeviceTable::Transaction::get(std::string_view key) {
  const Record* record = state_.records.byHash.find(key);
  if (!record || record->expiredAt(state_.steadyNow())) return std::nullopt;
  Device device;
  record->fill(device);
  return device;
}

// Does not look at the expiry, so an expired record still in the table is removed too and gives
// true.
bool DeviceTable::Transaction::remove(std::string_view key) {
  Record* record = state_.records.byHash.find(key);
  if (!record) return false;
  state_.undo.push_back({.kind = State::Undo::Kind::kUnlinked, .record = record});
  state_.unlink(record);
  return true;
}

void DeviceTable::Transaction::noteNewerWord(std::string_view name) {
  state_.newerWords.note(name);
}

// The whole set moves into a single undo entry, so a rollback can put it back without one entry
// for each record. nameIndexed is carried over, or records stored afterwards would be missing from
// the name tree although the index was created.
void DeviceTable::Transaction::removeAll() {
  auto cleared = std::make_unique<State::Records>(std::move(state_.records));
  state_.records = State::Records();
  state_.records.nameIndexed = cleared->nameIndexed;
  state_.undo.push_back({.kind = State::Undo::Kind::kCleared, .cleared = std::move(cleared)});
  ++state_.keyShape;
  ++state_.nameShape;
}

}  // namespace nas
