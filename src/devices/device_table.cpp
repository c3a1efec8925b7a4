#include "devices/device_table.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "devices/expiry.h"
#include "devices/pointer_btree.h"
#include "platform/ascii.h"

namespace nas {
namespace {

using Clock = DeviceTable::Clock;

// One record: a single allocation holding the expiry instant, the two flags
// and the six texts, each as a LEB128 length and its bytes. The Mac text is
// left out when it equals the key, as it always does for the agent's own
// stores. The stored JSON form is rebuilt from these fields on demand.
//
// A store over a record whose new form fits in its allocation writes it in
// place: the record keeps its address, so the key map and the hash index need
// no change at all (the check stores every record three times, each time with
// a flag or the IP changed).
struct Record {
  Clock::rep expiry;  // steady-clock ticks; Clock::time_point::min() when stored already expired
  std::uint8_t flags;
  char firstPacked;  // the packed texts start here and run to the allocation's end

  enum : std::uint8_t { kAuth = 1, kOnline = 2, kMacIsKey = 4 };
  enum Text { kKey, kName, kIP, kMac, kPassword, kExpiredAt, kTextCount };
  using Texts = std::array<std::string_view, kTextCount>;

  static Texts textsOf(std::string_view key, const Device& device) {
    return {key, device.Name, device.IP, device.Mac, device.Password, device.ExpiredAt};
  }

  // Bytes a record holding `texts` takes.
  static std::size_t bytesFor(const Texts& texts) {
    const bool macIsKey = texts[kMac] == texts[kKey];
    std::size_t bytes = offsetof(Record, firstPacked);
    for (int i = 0; i < kTextCount; ++i) {
      if (i == kMac && macIsKey) continue;
      bytes += lengthBytes(texts[i].size()) + texts[i].size();
    }
    return std::max(bytes, sizeof(Record));
  }

  static Record* make(const Texts& texts, const Device& device, Clock::rep expiry) {
    auto* record = static_cast<Record*>(std::malloc(bytesFor(texts)));
    if (!record) throw std::bad_alloc();
    record->write(texts, device, expiry);
    return record;
  }

  static void destroy(Record* record) { std::free(record); }

  // Bytes the allocation can hold: a new form up to this size is written in place.
  std::size_t capacity() const { return malloc_usable_size(const_cast<Record*>(this)); }

  // Bytes the current form takes.
  std::size_t usedBytes() const {
    const std::string_view last = text(kExpiredAt);
    return std::max(
        static_cast<std::size_t>(last.data() + last.size() - reinterpret_cast<const char*>(this)),
        sizeof(Record));
  }

  // A copy of this record's bytes, for an undo log.
  Record* copy() const {
    const std::size_t bytes = usedBytes();
    auto* saved = static_cast<Record*>(std::malloc(bytes));
    if (!saved) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(saved), this, bytes);
    return saved;
  }

  // Puts the bytes of `saved` (a copy() of an earlier form) back.
  void restore(const Record& saved) {
    std::memcpy(static_cast<void*>(this), &saved, saved.usedBytes());
  }

  static std::uint8_t flagsFor(const Texts& texts, const Device& device) {
    return static_cast<std::uint8_t>((device.Auth ? kAuth : 0) | (device.Online ? kOnline : 0) |
                                     (texts[kMac] == texts[kKey] ? kMacIsKey : 0));
  }

  // `texts` must fit: bytesFor(texts) <= capacity().
  void write(const Texts& texts, const Device& device, Clock::rep newExpiry) {
    const bool macIsKey = texts[kMac] == texts[kKey];
    expiry = newExpiry;
    flags = flagsFor(texts, device);
    char* out = packed();
    for (int i = 0; i < kTextCount; ++i) {
      if (i == kMac && macIsKey) continue;
      std::size_t size = texts[i].size();
      do {
        *out++ = static_cast<char>((size & 0x7f) | (size >= 0x80 ? 0x80 : 0));
        size >>= 7;
      } while (size != 0);
      // memmove: the key may be a view of this very record's key (a visitor
      // storing the record it visits), which lands where it already is
      std::memmove(out, texts[i].data(), texts[i].size());
      out += texts[i].size();
    }
  }

  char* packed() { return reinterpret_cast<char*>(this) + offsetof(Record, firstPacked); }
  const char* packed() const {
    return reinterpret_cast<const char*>(this) + offsetof(Record, firstPacked);
  }

  static std::size_t lengthBytes(std::size_t size) {
    std::size_t bytes = 1;
    while (size >= 0x80) {
      size >>= 7;
      ++bytes;
    }
    return bytes;
  }

  static std::string_view readText(const char*& at) {
    std::size_t size = 0;
    for (int shift = 0;; shift += 7) {
      auto byte = static_cast<unsigned char>(*at++);
      size |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) break;
    }
    std::string_view text(at, size);
    at += size;
    return text;
  }

  std::string_view text(Text which) const {
    if (which == kMac && (flags & kMacIsKey)) which = kKey;
    const char* at = packed();
    for (int i = 0;; ++i) {
      if (i == kMac && (flags & kMacIsKey)) continue;
      std::string_view text = readText(at);
      if (i == which) return text;
    }
  }

  // Every text in one pass.
  Texts texts() const {
    Texts all;
    const char* at = packed();
    for (int i = 0; i < kTextCount; ++i) {
      if (i == kMac && (flags & kMacIsKey)) continue;
      all[i] = readText(at);
    }
    if (flags & kMacIsKey) all[kMac] = all[kKey];
    return all;
  }

  std::string_view key() const {
    const char* at = packed();
    return readText(at);
  }
  bool auth() const { return flags & kAuth; }
  bool online() const { return flags & kOnline; }
  bool expiredAt(Clock::time_point now) const { return now.time_since_epoch().count() > expiry; }

  DeviceView view() const {
    const Texts all = texts();
    return {auth(), online(), all[kName], all[kIP], all[kMac], all[kPassword], all[kExpiredAt]};
  }

  void fill(Device& device) const {
    const Texts all = texts();
    device.Auth = auth();
    device.Online = online();
    device.Name.assign(all[kName]);
    device.IP.assign(all[kIP]);
    device.Mac.assign(all[kMac]);
    device.Password.assign(all[kPassword]);
    device.ExpiredAt.assign(all[kExpiredAt]);
  }
};

// Scans are bound by memory latency (records lie where they were
// allocated, not in key order), so they ask for the record a few steps
// ahead. (Written out in each loop: GCC drops a helper function whose only
// effect is a prefetch.)
constexpr int kPrefetchDistance = 8;

int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The index comparison of texts: bytes, with only A-Z folded to lower case.
int compareFolded(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(lowerAscii(a[i]));
    auto y = static_cast<unsigned char>(lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Expiry instants less than a second apart. A record stored again with the
// same ExpiredAt gets the same whole-second time to live, measured from
// another fraction of the current second; keeping its instant then spares
// the expiry index a move (the sentinels min and max only match themselves).
bool closeInstants(Clock::rep a, Clock::rep b) {
  constexpr Clock::rep kMin = Clock::time_point::min().time_since_epoch().count();
  constexpr Clock::rep kMax = Clock::time_point::max().time_since_epoch().count();
  if (a == kMin || b == kMin || a == kMax || b == kMax) return a == b;
  constexpr Clock::rep kSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  return (a > b ? a - b : b - a) < kSecond;
}

struct ByKey {
  using View = std::string_view;
  using Key = std::string;
  static View view(const Record* record) { return record->key(); }
  static View view(const Key& key) { return key; }
  static Key own(View view) { return Key(view); }
  static int compare(View a, View b) { return compareBytes(a, b); }
};

// The hash of a text with A-Z folded to lower case (32-bit FNV-1a): texts
// equal under the index comparison hash alike.
std::uint32_t foldedHash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(lowerAscii(c));
    hash *= 16777619u;
  }
  return hash;
}

// The Name index, kept for visitByName(): records grouped by the hash of
// their folded Name, each group in key order. The hash is the tag kept in
// the leaves, so a lookup reads only the records of its group (and skips
// the rare other Name of the same hash). Its defined order, by folded Name
// then key, is produced on demand by visitIndex().
struct ByNameHash {
  using Tag = std::uint32_t;
  struct View {
    std::uint32_t hash;
    std::string_view key;
  };
  struct Key {
    std::uint32_t hash = 0;
    std::string key;
  };
  static View view(const Record* record) {
    return {foldedHash(record->text(Record::kName)), record->key()};
  }
  static View view(const Key& key) { return {key.hash, key.key}; }
  static Key own(const View& view) { return {view.hash, std::string(view.key)}; }
  static Tag tag(const View& view) { return view.hash; }
  static int compare(const View& a, const View& b) {
    if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
    return compareBytes(a.key, b.key);
  }
};

struct ByExpiry {
  struct View {
    Clock::rep expiry = 0;
    std::uintptr_t identity = 0;  // orders records of equal expiry
  };
  using Key = View;
  static View view(const Record* record) {
    return {record->expiry, reinterpret_cast<std::uintptr_t>(record)};
  }
  static View view(const Key& key) { return key; }
  static Key own(const View& view) { return view; }
  static int compare(const View& a, const View& b) {
    if (a.expiry != b.expiry) return a.expiry < b.expiry ? -1 : 1;
    return a.identity < b.identity ? -1 : a.identity > b.identity ? 1 : 0;
  }
};

// Key -> record, for the lookups by key that need no order: open addressing
// with linear probing and backward-shift deletion. A slot is the record's
// address with four bits of the key's hash in the alignment bits, so most
// probes that miss never touch a record.
class KeyHash {
 public:
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);

  KeyHash() = default;
  KeyHash(KeyHash&& other) noexcept { swap(other); }
  KeyHash& operator=(KeyHash&& other) noexcept {
    KeyHash moved(std::move(other));
    swap(moved);
    return *this;
  }
  void swap(KeyHash& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(mask_, other.mask_);
    std::swap(size_, other.size_);
  }

  Record* find(std::string_view key) const {
    if (size_ == 0) return nullptr;
    const std::size_t hash = hashOf(key);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uintptr_t slot = slots_[i];
      if (slot == 0) return nullptr;
      if ((slot & kTagMask) == tagOf(hash) && recordOf(slot)->key() == key) return recordOf(slot);
    }
  }

  // `record`'s key must not be held yet.
  void insert(Record* record) {
    if ((size_ + 1) * 5 > capacity() * 4) grow();
    place(record, hashOf(record->key()));
    ++size_;
  }

  void erase(Record* record) {
    std::size_t hole = slotOf(record);
    // Shift back the entries of the probe run after the hole that may move.
    for (std::size_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
      const std::uintptr_t slot = slots_[i];
      if (slot == 0) break;
      const std::size_t home = hashOf(recordOf(slot)->key()) & mask_;
      // the entry may fill the hole when its home is not within (hole, i]
      if (((i - home) & mask_) >= ((i - hole) & mask_)) {
        slots_[hole] = slot;
        hole = i;
      }
    }
    slots_[hole] = 0;
    --size_;
  }

  // `replacement` has the same key as `record`.
  void replace(Record* record, Record* replacement) {
    std::uintptr_t& slot = slots_[slotOf(record)];
    slot = reinterpret_cast<std::uintptr_t>(replacement) | (slot & kTagMask);
  }

  std::size_t bytes() const { return capacity() * sizeof(std::uintptr_t); }

 private:
  static constexpr std::uintptr_t kTagMask = 15;

  static std::size_t hashOf(std::string_view key) { return std::hash<std::string_view>()(key); }
  static std::uintptr_t tagOf(std::size_t hash) { return (hash >> 60) & kTagMask; }
  static Record* recordOf(std::uintptr_t slot) {
    return reinterpret_cast<Record*>(slot & ~kTagMask);
  }
  std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

  std::size_t slotOf(const Record* record) const {
    for (std::size_t i = hashOf(record->key()) & mask_;; i = (i + 1) & mask_)
      if (recordOf(slots_[i]) == record) return i;
  }

  void place(Record* record, std::size_t hash) {
    std::size_t i = hash & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = reinterpret_cast<std::uintptr_t>(record) | tagOf(hash);
  }

  void grow() {
    const std::size_t oldCapacity = capacity();
    const std::size_t newCapacity = oldCapacity == 0 ? 16 : oldCapacity * 2;
    std::unique_ptr<std::uintptr_t[]> old = std::move(slots_);
    slots_ = std::make_unique<std::uintptr_t[]>(newCapacity);  // zeroed
    mask_ = newCapacity - 1;
    for (std::size_t i = 0; i < oldCapacity; ++i)
      if (old[i] != 0) place(recordOf(old[i]), hashOf(recordOf(old[i])->key()));
  }

  std::unique_ptr<std::uintptr_t[]> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

using KeyTree = PointerBTree<Record, ByKey>;
using NameTree = PointerBTree<Record, ByNameHash>;
using ExpiryTree = PointerBTree<Record, ByExpiry>;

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

std::int64_t defaultUnixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

}  // namespace

struct DeviceTable::State {
  // Every record is in byKey and byExpiry, and in byName once the Name
  // index exists. byKey owns the records.
  struct Records {
    KeyHash byHash;
    KeyTree byKey;
    NameTree byName;
    ExpiryTree byExpiry;

    Records() = default;
    Records(Records&&) = default;
    Records& operator=(Records&&) = default;
    ~Records() {
      // free() reads each record's chunk header: ask for it a few records
      // ahead, as the scans do.
      for (KeyTree::Cursor at = byKey.begin(); at.valid(); at.next()) {
        if (const Record* ahead = at.peekAhead(kPrefetchDistance)) __builtin_prefetch(ahead);
        Record::destroy(at.get());
      }
    }
  };

  // One step of a transaction, undone in reverse order on rollback.
  struct Undo {
    enum class Kind : std::uint8_t {
      kLinked,     // `record` was added
      kRelinked,   // `record` took the place of `other` (freed on commit)
      kUnlinked,   // `record` was taken out (freed on commit)
      kRewritten,  // `record` was written over in place; `other` is a copy of its old bytes
      kRestamped,  // only `record`'s flags and expiry changed; the old ones are kept here
      kCleared,    // removeAll() took out `cleared`
    };
    Kind kind = Kind::kLinked;
    std::uint8_t oldFlags = 0;
    Record* record = nullptr;
    Record* other = nullptr;
    Clock::rep oldExpiry = 0;
    std::unique_ptr<Records> cleared{};
  };

  UnixNow unixNow;
  std::function<Clock::time_point()> steadyNow;

  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  Records records;
  bool nameIndexed = false;
  std::vector<std::string> indexes;
  std::vector<Undo> undo;
  // Bumped whenever a key (or a Name index entry) is added or removed, so a
  // visit knows its position must be found again.
  std::uint64_t keyShape = 0;
  std::uint64_t nameShape = 0;

  std::mutex purgeMutex;
  std::condition_variable purgeWake;
  bool purgeStopping = false;
  std::thread purgeThread;

  void link(Record* record) {
    records.byHash.insert(record);
    records.byKey.insert(record);
    records.byExpiry.insert(record);
    if (nameIndexed) records.byName.insert(record);
    ++keyShape;
    ++nameShape;
  }

  void unlink(Record* record) {
    records.byHash.erase(record);
    records.byKey.erase(record);
    records.byExpiry.erase(record);
    if (nameIndexed) records.byName.erase(record);
    ++keyShape;
    ++nameShape;
  }

  // Puts `replacement` in the place of `old` under the same key.
  void relink(Record* old, Record* replacement) {
    records.byHash.replace(old, replacement);
    records.byKey.replace(old, replacement);
    records.byExpiry.erase(old);
    records.byExpiry.insert(replacement);
    if (nameIndexed) {
      if (compareFolded(old->text(Record::kName), replacement->text(Record::kName)) == 0) {
        records.byName.replace(old, replacement);
      } else {
        records.byName.erase(old);
        records.byName.insert(replacement);
        ++nameShape;
      }
    }
  }

  // Changes `record` where it lies through `change`, which leaves it with
  // `newName` and `newExpiry`, moving it in the indexes whose order that
  // affects: the Name index when the folded Name changes, the expiry index
  // when the instant does. The key stays.
  template <typename Change>
  void changeInPlace(Record* record, std::string_view newName, Clock::rep newExpiry,
                     Change&& change) {
    const bool nameMoves = nameIndexed && compareFolded(record->text(Record::kName), newName) != 0;
    const bool expiryMoves = record->expiry != newExpiry;
    if (nameMoves) records.byName.erase(record);
    if (expiryMoves) records.byExpiry.erase(record);
    change();
    if (nameMoves) {
      records.byName.insert(record);
      ++nameShape;
    }
    if (expiryMoves) records.byExpiry.insert(record);
  }

  // Writes a new form over `record` (it fits).
  void rewrite(Record* record, const Record::Texts& texts, const Device& device,
               Clock::rep expiry) {
    changeInPlace(record, texts[Record::kName], expiry,
                  [&] { record->write(texts, device, expiry); });
  }

  // Sets only the flags and the expiry instant: a store that leaves every
  // text as it was (the check's way: a flag set or cleared).
  void restamp(Record* record, std::uint8_t flags, Clock::rep expiry) {
    changeInPlace(record, record->text(Record::kName), expiry, [&] {
      record->flags = flags;
      record->expiry = expiry;
    });
  }

  // Undoes rewrite(): puts the bytes of `saved` back into `record`.
  void restore(Record* record, const Record& saved) {
    changeInPlace(record, saved.text(Record::kName), saved.expiry, [&] { record->restore(saved); });
  }

  // A sync that refills the table logs one step per record; that much
  // capacity is not kept between transactions.
  void releaseUndo() {
    if (undo.capacity() > 4096)
      std::vector<Undo>().swap(undo);
    else
      undo.clear();
  }

  void commit() {
    for (Undo& step : undo) {
      switch (step.kind) {
        case Undo::Kind::kRelinked:
        case Undo::Kind::kRewritten:
          Record::destroy(step.other);
          break;
        case Undo::Kind::kUnlinked:
          Record::destroy(step.record);
          break;
        default:
          break;
      }
    }
    releaseUndo();
  }

  void rollback() {
    for (auto step = undo.rbegin(); step != undo.rend(); ++step) {
      switch (step->kind) {
        case Undo::Kind::kLinked:
          unlink(step->record);
          Record::destroy(step->record);
          break;
        case Undo::Kind::kRelinked:
          relink(step->record, step->other);
          Record::destroy(step->record);
          break;
        case Undo::Kind::kUnlinked:
          link(step->record);
          break;
        case Undo::Kind::kRewritten:
          restore(step->record, *step->other);
          Record::destroy(step->other);
          break;
        case Undo::Kind::kRestamped:
          restamp(step->record, step->oldFlags, step->oldExpiry);
          break;
        case Undo::Kind::kCleared:
          records = std::move(*step->cleared);
          ++keyShape;
          ++nameShape;
          break;
      }
    }
    releaseUndo();
  }

  std::size_t purge() {
    const Clock::time_point now = steadyNow();
    std::size_t removed = 0;
    while (!records.byExpiry.empty()) {
      Record* oldest = records.byExpiry.begin().get();
      if (!oldest->expiredAt(now)) break;
      unlink(oldest);
      Record::destroy(oldest);
      ++removed;
    }
    return removed;
  }
};

DeviceTable::DeviceTable() : DeviceTable(defaultUnixNow, [] { return Clock::now(); }) {}

DeviceTable::DeviceTable(UnixNow unixNow, std::function<Clock::time_point()> steadyNow)
    : state_(std::make_unique<State>()) {
  state_->unixNow = std::move(unixNow);
  state_->steadyNow = std::move(steadyNow);
}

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
  if (name == "Name" && !state.nameIndexed) {
    for (KeyTree::Cursor at = state.records.byKey.begin(); at.valid(); at.next())
      state.records.byName.insert(at.get());
    state.nameIndexed = true;
  }
}

void DeviceTable::refuseNesting() const {
  if (state_->owner.load() == std::this_thread::get_id())
    throw std::logic_error("device table used inside one of its own transactions");
}

bool DeviceTable::update(const std::function<bool(Transaction&)>& body) {
  refuseNesting();
  std::lock_guard<std::mutex> lock(state_->mutex);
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
  return committed;
}

void DeviceTable::startPurge() {
  std::lock_guard<std::mutex> lock(state_->purgeMutex);
  if (state_->purgeThread.joinable() || state_->purgeStopping) return;
  state_->purgeThread = std::thread([state = state_.get()] {
    std::unique_lock<std::mutex> wait(state->purgeMutex);
    while (!state->purgeWake.wait_for(wait, std::chrono::seconds(1),
                                      [state] { return state->purgeStopping; })) {
      wait.unlock();
      {
        std::lock_guard<std::mutex> table(state->mutex);
        state->purge();
      }
      wait.lock();
    }
  });
}

std::size_t DeviceTable::purgeExpired() {
  refuseNesting();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->purge();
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
  for (KeyTree::Cursor at = records.byKey.begin(); at.valid(); at.next()) {
    bytes += at.get()->usedBytes();
  }
  return bytes;
}

DeviceTable::Transaction::StoreResult DeviceTable::Transaction::storeDevice(std::string_view key,
                                                                            const Device& device) {
  std::optional<std::int64_t> expiresAt = parseExpiryUnix(device.ExpiredAt);
  if (!expiresAt) return StoreResult::kBadExpiry;
  const std::int64_t ttl = *expiresAt - state_.unixNow();
  const Clock::rep now = state_.steadyNow().time_since_epoch().count();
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

  Record* old = state_.records.byHash.find(key);
  if (old && old->text(Record::kExpiredAt) == device.ExpiredAt &&
      closeInstants(old->expiry, expiry))
    expiry = old->expiry;  // the same whole-second TTL, read at another fraction of a second
  const Record::Texts texts = Record::textsOf(key, device);
  if (old && old->texts() == texts) {
    state_.undo.push_back({.kind = State::Undo::Kind::kRestamped,
                           .oldFlags = old->flags,
                           .record = old,
                           .oldExpiry = old->expiry});
    state_.restamp(old, Record::flagsFor(texts, device), expiry);
    return StoreResult::kStored;
  }
  if (old && Record::bytesFor(texts) <= old->capacity()) {
    Record* saved = old->copy();
    state_.undo.push_back({.kind = State::Undo::Kind::kRewritten, .record = old, .other = saved});
    state_.rewrite(old, texts, device, expiry);
    return StoreResult::kStored;
  }
  Record* record = Record::make(texts, device, expiry);
  if (old) {
    state_.undo.push_back({.kind = State::Undo::Kind::kRelinked, .record = record, .other = old});
    state_.relink(old, record);
  } else {
    state_.undo.push_back({.kind = State::Undo::Kind::kLinked, .record = record});
    state_.link(record);
  }
  return StoreResult::kStored;
}

std::optional<Device> DeviceTable::Transaction::get(std::string_view key) {
  const Record* record = state_.records.byHash.find(key);
  if (!record || record->expiredAt(state_.steadyNow())) return std::nullopt;
  Device device;
  record->fill(device);
  return device;
}

bool DeviceTable::Transaction::remove(std::string_view key) {
  Record* record = state_.records.byHash.find(key);
  if (!record) return false;
  state_.undo.push_back({.kind = State::Undo::Kind::kUnlinked, .record = record});
  state_.unlink(record);
  return true;
}

void DeviceTable::Transaction::removeAll() {
  auto cleared = std::make_unique<State::Records>(std::move(state_.records));
  state_.records = State::Records();
  state_.undo.push_back({.kind = State::Undo::Kind::kCleared, .cleared = std::move(cleared)});
  ++state_.keyShape;
  ++state_.nameShape;
}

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
  if (!state_.nameIndexed) {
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
