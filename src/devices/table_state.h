// The device table's state: its records in every index, the undo log of the
// transaction under way with its commit and rollback, and the purge of
// expired records. Internal to the device table (device_table.cpp and
// index_visits.cpp).
//
// Everything here is guarded by the table's mutex, except the purge
// thread's own wake-up (purgeMutex).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/device_table.h"
#include "devices/key_hash.h"
#include "devices/packed_record.h"
#include "devices/record_orders.h"

namespace nas {

using namespace device_table_detail;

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
  // What holds the table (a static text), and since when on the steady
  // clock; null while nothing does. Read without the mutex by the operator's
  // views and the watchdog.
  std::atomic<const char*> holderName{nullptr};
  std::atomic<std::chrono::steady_clock::rep> holderSince{0};
  // When the holder last said it moved on (see Transaction::noteProgress).
  std::atomic<std::chrono::steady_clock::rep> holderProgress{0};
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

  // The steady-clock instant at which a record stored now with `expiredAt`
  // expires; nothing when the text cannot be read.
  std::optional<Clock::rep> expiryFor(std::string_view expiredAt);

  // Stores `texts` with the flags under the key texts[kKey] over `old` (the
  // record there now, or null), logging the step for undo. The texts may be
  // views into `old` itself.
  void store(Record* old, Record::Texts texts, bool auth, bool online, Clock::rep expiry);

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
  void rewrite(Record* record, const Record::Texts& texts, bool auth, bool online,
               Clock::rep expiry) {
    changeInPlace(record, texts[Record::kName], expiry,
                  [&] { record->write(texts, auth, online, expiry); });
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

}  // namespace nas
