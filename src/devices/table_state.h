// The device table's state: its records in every index, the undo log of the
// transaction under way with its commit and rollback, the purge of expired
// records, the register of the clients' newer words, and the content a
// replacement builds apart. Internal to the device table (device_table.cpp,
// index_visits.cpp and table_replacement.cpp).
//
// Everything here is guarded by the table's mutex, except the purge
// thread's own wake-up (purgeMutex), the newer words (their own mutex,
// taken after the table's when both are) and a replacement's content (its
// one builder, and the transaction that swaps it in).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devices/device_table.h"
#include "devices/key_hash.h"
#include "devices/packed_record.h"
#include "devices/record_orders.h"
#include "devices/shared_texts.h"
#include "platform/ascii.h"

namespace nas {

using namespace device_table_detail;

struct DeviceTable::State {
  // Every record is in byKey and byExpiry, and in byName while nameIndexed.
  // byKey owns the records.
  struct Records {
    KeyHash byHash;
    KeyTree byKey;
    NameTree byName;
    ExpiryTree byExpiry;
    bool nameIndexed = false;

    Records() = default;
    Records(Records&&) = default;
    Records& operator=(Records&&) = default;
    ~Records() { destroyAll(); }

    void swap(Records& other) noexcept {
      byHash.swap(other.byHash);
      byKey.swap(other.byKey);
      byName.swap(other.byName);
      byExpiry.swap(other.byExpiry);
      std::swap(nameIndexed, other.nameIndexed);
    }

    // Frees every record; returns the bytes that held them.
    std::size_t destroyAll() {
      std::size_t bytes = 0;
      // free() reads each record's chunk header: ask for it a few records
      // ahead, as the scans do.
      for (KeyTree::Cursor at = byKey.begin(); at.valid(); at.next()) {
        if (const Record* ahead = at.peekAhead(kPrefetchDistance)) __builtin_prefetch(ahead);
        bytes += at.get()->capacity();
        Record::destroy(at.get());
      }
      byHash = KeyHash();
      byKey.clear();
      byName.clear();
      byExpiry.clear();
      return bytes;
    }

    std::size_t size() const { return byKey.size(); }

    void link(Record* record) {
      byHash.insert(record);
      byKey.insert(record);
      byExpiry.insert(record);
      if (nameIndexed) byName.insert(record);
    }

    void unlink(Record* record) {
      byHash.erase(record);
      byKey.erase(record);
      byExpiry.erase(record);
      if (nameIndexed) byName.erase(record);
    }

    // Puts `replacement` in the place of `old` under the same key; whether
    // the Name index moved.
    bool relink(Record* old, Record* replacement) {
      byHash.replace(old, replacement);
      byKey.replace(old, replacement);
      byExpiry.erase(old);
      byExpiry.insert(replacement);
      if (!nameIndexed) return false;
      if (compareFolded(old->text(Record::kName), replacement->text(Record::kName)) == 0) {
        byName.replace(old, replacement);
        return false;
      }
      byName.erase(old);
      byName.insert(replacement);
      return true;
    }

    // The records whose Name equals `name` with A-Z folded, in key order,
    // expired ones included.
    std::vector<Record*> named(std::string_view name) const {
      std::vector<Record*> found;
      if (nameIndexed) {
        const std::uint32_t hash = foldedHash(name);
        for (NameTree::Cursor at = byName.lowerBound({hash, {}}); at.valid() && at.tag() == hash;
             at.next())
          if (compareFolded(at.get()->text(Record::kName), name) == 0) found.push_back(at.get());
      } else {
        for (KeyTree::Cursor at = byKey.begin(); at.valid(); at.next())
          if (compareFolded(at.get()->text(Record::kName), name) == 0) found.push_back(at.get());
      }
      return found;
    }
  };

  // A content built apart: what a Replacement holds.
  struct Content {
    Records records;
    TextSharing sharing;
    std::size_t mostRecords = SIZE_MAX;

    // Puts a new record with these texts under texts[kKey], over the one
    // there (freed at once): no undo, no bound.
    void put(const Record::Texts& texts, bool auth, bool online, Clock::rep expiry) {
      Record* old = records.byHash.find(texts[Record::kKey]);
      SharedTexts* shared = old && old->sameClientTexts(texts)
                                ? old->sharedTexts()
                                : sharing.choose(texts[Record::kName], texts[Record::kPassword],
                                                 texts[Record::kExpiredAt]);
      Record* record = Record::make(texts, shared, auth, online, expiry);
      if (old) {
        records.relink(old, record);
        Record::destroy(old);
      } else {
        records.link(record);
      }
    }
  };

  // Which clients had a newer word (an event) than the lists of the
  // replacements under way. Only names noted while a replacement is under
  // way are kept, and only as long as one begun before them is.
  struct NewerWords {
    std::mutex mutex;
    std::uint64_t latest = 0;
    std::multiset<std::uint64_t> open;                      // marks of the replacements under way
    std::unordered_map<std::string, std::uint64_t> newest;  // folded name -> its newest word

    std::uint64_t begin() {
      std::lock_guard<std::mutex> lock(mutex);
      open.insert(latest);
      return latest;
    }

    void end(std::uint64_t mark) {
      std::lock_guard<std::mutex> lock(mutex);
      open.erase(open.find(mark));
      if (open.empty()) {
        newest.clear();
        return;
      }
      const std::uint64_t oldest = *open.begin();
      for (auto at = newest.begin(); at != newest.end();)
        at = at->second <= oldest ? newest.erase(at) : std::next(at);
    }

    void note(std::string_view name) {
      std::lock_guard<std::mutex> lock(mutex);
      if (open.empty()) return;  // no list asked for yet that this word is newer than
      std::string folded(name);
      for (char& c : folded) c = lowerAscii(c);
      newest[std::move(folded)] = ++latest;
    }

    // The folded names noted after `mark`.
    std::vector<std::string> since(std::uint64_t mark) {
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<std::string> names;
      for (const auto& [name, word] : newest)
        if (word > mark) names.push_back(name);
      return names;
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
      kReplaced,   // replaceAll() swapped the records with `replaced`'s
    };
    Kind kind = Kind::kLinked;
    std::uint8_t oldFlags = 0;
    Record* record = nullptr;
    Record* other = nullptr;
    Clock::rep oldExpiry = 0;
    std::unique_ptr<Records> cleared{};
    Content* replaced = nullptr;
  };

  // A release of at least this much hands the free heap back to the system.
  static constexpr std::size_t kReleaseWorthTrimming = 4u << 20;

  UnixNow unixNow;
  std::function<Clock::time_point()> steadyNow;

  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  // What holds the table (a static text), and since when on the steady
  // clock; null while nothing does. Read without the mutex by the operator's
  // views and the watchdog.
  std::atomic<const char*> holderName{nullptr};
  std::atomic<std::chrono::steady_clock::rep> holderSince{0};
  Records records;
  TextSharing sharing;
  // Read without the mutex by a replacement's beginning.
  std::atomic<std::size_t> mostRecords{SIZE_MAX};
  // How many times replaceAll() swapped the records (read without the mutex).
  std::atomic<std::uint64_t> replacements{0};
  std::vector<std::string> indexes;
  std::vector<Undo> undo;
  // Bytes of records removed and freed since the heap was last handed back.
  std::size_t released = 0;
  // Bumped whenever a key (or a Name index entry) is added or removed, so a
  // visit knows its position must be found again.
  std::uint64_t keyShape = 0;
  std::uint64_t nameShape = 0;

  NewerWords newerWords;

  // The longest hold of each holder since the last takeLongestHolds().
  std::vector<DeviceTable::Hold> longestHolds;
  void noteHold(const char* name, Clock::duration held) {
    for (DeviceTable::Hold& hold : longestHolds) {
      if (hold.name != name) continue;
      if (held > hold.longest) hold.longest = held;
      return;
    }
    longestHolds.push_back({name, held});
  }

  std::mutex purgeMutex;
  std::condition_variable purgeWake;
  bool purgeStopping = false;
  std::thread purgeThread;

  // Marks the table as held by `holder` for the life of the guard, and notes
  // how long it held it. Made and ended under the table's mutex.
  struct HeldBy {
    HeldBy(State& state, const char* holder)
        : state(state), holder(holder), start(std::chrono::steady_clock::now()) {
      const auto now = start.time_since_epoch().count();
      state.holderSince.store(now, std::memory_order_relaxed);
      state.holderName.store(holder, std::memory_order_release);
    }
    ~HeldBy() {
      state.holderName.store(nullptr, std::memory_order_release);
      state.noteHold(holder, std::chrono::steady_clock::now() - start);
    }
    State& state;
    const char* holder;
    std::chrono::steady_clock::time_point start;
  };

  // The steady-clock instant at which a record stored now with `expiredAt`
  // expires; nothing when the text cannot be read. Safe without the mutex
  // (a replacement's builder calls it).
  std::optional<Clock::rep> expiryFor(std::string_view expiredAt);

  // Stores `texts` with the flags under the key texts[kKey] over `old` (the
  // record there now, or null), logging the step for undo. The texts may be
  // views into `old` itself.
  void store(Record* old, Record::Texts texts, bool auth, bool online, Clock::rep expiry);

  void link(Record* record) {
    records.link(record);
    ++keyShape;
    ++nameShape;
  }

  void unlink(Record* record) {
    records.unlink(record);
    ++keyShape;
    ++nameShape;
  }

  // Puts `replacement` in the place of `old` under the same key.
  void relink(Record* old, Record* replacement) {
    if (records.relink(old, replacement)) ++nameShape;
  }

  // Changes `record` where it lies through `change`, which leaves it with
  // `newName` and `newExpiry`, moving it in the indexes whose order that
  // affects: the Name index when the folded Name changes, the expiry index
  // when the instant does. The key stays.
  template <typename Change>
  void changeInPlace(Record* record, std::string_view newName, Clock::rep newExpiry,
                     Change&& change) {
    const bool nameMoves =
        records.nameIndexed && compareFolded(record->text(Record::kName), newName) != 0;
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
  void rewrite(Record* record, const Record::Texts& texts, SharedTexts* shared, bool auth,
               bool online, Clock::rep expiry) {
    changeInPlace(record, texts[Record::kName], expiry,
                  [&] { record->overwrite(texts, shared, auth, online, expiry); });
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

  // Frees a record the table no longer holds, counting it as released (a
  // record replaced, or an undo copy, is churn: its place is taken again).
  void freeRemoved(Record* record) {
    released += record->capacity();
    Record::destroy(record);
  }

  // Swaps the table's records with `content`'s. Neither side's sharing
  // cache may then point into the other's records.
  void swapRecords(Content& content) {
    sharing.reset();
    content.sharing.reset();
    records.swap(content.records);
    ++keyShape;
    ++nameShape;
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
          freeRemoved(step.record);
          break;
        case Undo::Kind::kCleared:
          released += step.cleared->destroyAll();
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
          sharing.reset();
          records = std::move(*step->cleared);
          ++keyShape;
          ++nameShape;
          break;
        case Undo::Kind::kReplaced:
          swapRecords(*step->replaced);
          break;
      }
    }
    releaseUndo();
  }

  // Told of each key the purge removes (DeviceTable::onPurged).
  std::function<void(std::string_view key, std::string_view name)> purged;

  std::size_t purge() {
    const Clock::time_point now = steadyNow();
    std::size_t removed = 0;
    while (!records.byExpiry.empty()) {
      Record* oldest = records.byExpiry.begin().get();
      if (!oldest->expiredAt(now)) break;
      if (purged) purged(oldest->key(), oldest->text(Record::kName));
      unlink(oldest);
      freeRemoved(oldest);
      ++removed;
    }
    return removed;
  }

  // Whether enough was freed since the last time to hand the free heap back
  // (then counted afresh); asked under the mutex, acted on after it.
  bool takeReleaseWorthTrimming() {
    if (released < kReleaseWorthTrimming) return false;
    released = 0;
    return true;
  }
};

}  // namespace nas
