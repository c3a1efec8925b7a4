// The device table: the agent's only state. In memory, keyed by MAC text
// (byte for byte, never normalised), one record per key, each with its own
// expiry instant on the steady clock.
//
// All access goes through exclusive transactions: update() runs a body under
// the table's one mutex, so transactions never interleave; a body that
// returns false is rolled back (every store, delete, delete-all and
// replacement undone). The table has internal synchronization and may be
// safely shared by all threads. Not copyable. Not re-entrant: a transaction
// must not open another one (update() called from inside a body on the same
// thread throws std::logic_error, as do the table's other calls).
//
// A whole new content is built apart, without the mutex, in a Replacement
// (one thread builds it), and swapped in by one short transaction
// (Transaction::replaceAll): every other task sees the table before or after
// it, never half filled. The old content then belongs to the Replacement and
// is freed with it, outside the mutex. A client whose newer word (an event)
// was noted after the replacement was begun keeps its records through the
// swap (noteNewerWord).
//
// Expired records (now strictly after their expiry instant) are absent for
// get() and for the visits; the purge thread removes them once a second,
// costing what it removes (an expiry-ordered index).
//
// Four named secondary indexes, created in the order Mac, Auth, Online,
// Name, order records by that member of the stored JSON (texts compared
// with A-Z folded to lower case, false before true), then by key. Only Name
// is read, by visitByName().
//
// Memory follows the data: a client's Name, Password and ExpiredAt are held
// once for the records of its that were stored in a row (a list's client
// object, an event), not copied into each; a bound on the records
// (limitRecords) refuses what lies beyond it; a large release (a swap, a
// big delete, a purge) hands the free heap back to the system, outside the
// mutex.
//
// Layout, chosen for a small footprint at 100,000 records and more:
//  - one allocation per record: expiry instant, flags and the texts packed
//    with their lengths (Mac left out when it equals the key; the client's
//    texts in a block shared by its records, or inline for a client of few
//    devices); the stored JSON text is never kept, toStoredJson() (for
//    tests) rebuilds it from the fields. A store that fits the allocation
//    writes over it in place;
//  - a hash index (key -> record; one tagged pointer per slot) for get,
//    store and delete;
//  - B+trees of record pointers (64 per leaf): the key map for visitAll(),
//    the Name index keyed by (hash of the folded Name, key), the hash kept
//    in the leaves so a lookup reads only its own records, and an expiry
//    index keyed by (expiry instant, record) so a purge costs what it
//    removes;
//  - the defined orders of Mac, Auth, Online and Name are not kept, since
//    nothing reads them: visitIndex() (for tests) produces them on demand (Auth/Online:
//    a stable partition of the key order; Mac, Name: a stable sort of the
//    key order by the folded member).
// Some 150 bytes of heap per record at 100,000 records of one device each,
// all of it included; less for clients of many devices.
#pragma once

#include <chrono>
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

#include "devices/device.h"
#include "devices/device_view.h"

namespace nas {

class DeviceTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Wall-clock seconds since the epoch; replaceable in tests.
  using UnixNow = std::function<std::int64_t()>;

  DeviceTable();
  explicit DeviceTable(UnixNow unixNow, std::function<Clock::time_point()> steadyNow);
  ~DeviceTable();
  DeviceTable(const DeviceTable&) = delete;
  DeviceTable& operator=(const DeviceTable&) = delete;

  // Defines a named index over the member `name` of the stored record.
  void createIndex(const std::string& name);

  // The most records the table holds (NAS_MAX_DEVICES): a store that would
  // add a key beyond it is refused (StoreResult::kTableFull), in the table
  // as in a replacement; a store over a key held is not. Unbounded until
  // set.
  void limitRecords(std::size_t most);
  // The bound set (SIZE_MAX when none). Any thread, any time.
  std::size_t recordLimit() const;

  class Transaction;
  class Replacement;

  // Begins a new content for the whole table, to be built apart and swapped
  // in by Transaction::replaceAll(). Its beginning orders it against the
  // clients' newer words (Transaction::noteNewerWord): begin it before
  // asking for the data it will hold. The table must outlive it.
  std::unique_ptr<Replacement> beginReplacement();

  // Runs `body` as one exclusive transaction; commits when it returns true,
  // rolls back when it returns false (or throws; the exception is rethrown).
  // Returns what the body returned.
  bool update(const std::function<bool(Transaction&)>& body);
  // The same, saying what holds the table meanwhile (`holder` must be a text
  // that lives for ever, such as a literal).
  bool update(const char* holder, const std::function<bool(Transaction&)>& body);

  // The same, but gives up when the table is not free within `patience`:
  // nothing then, and the body has not run.
  std::optional<bool> tryUpdate(const char* holder, std::chrono::milliseconds patience,
                                const std::function<bool(Transaction&)>& body);

  // What holds the table right now and since when (steady clock); nothing
  // while no transaction runs. May be called at any time from any thread,
  // inside a transaction too.
  struct Holder {
    const char* name;
    Clock::time_point since;
  };
  std::optional<Holder> holder() const;

  // How many times a replacement was swapped in (Transaction::replaceAll),
  // one rolled back included: a task that marks records in steps learns
  // whether the records it marked are still the table's. Any thread.
  std::uint64_t replacements() const;

  // The longest each holder (by its name) has held the table since the
  // last call, and resets them: how long every other task may have waited.
  // The purge counts too. May be called from any thread, outside a
  // transaction.
  struct Hold {
    const char* name;
    Clock::duration longest;
  };
  std::vector<Hold> takeLongestHolds();

  // Starts the once-a-second purge of expired records on a thread of its own.
  void startPurge();

  // Told of the key and Name of each record the purge removes, under the
  // table's mutex (it must not call the table). Set before the purge starts.
  void onPurged(std::function<void(std::string_view key, std::string_view name)> told);

  // For tests (and the benchmarks) only.

  // Removes every expired record now; returns how many: the purge thread's
  // step, run when the test says.
  std::size_t purgeExpired();

  // Records held, expired ones not yet purged included.
  std::size_t sizeForTesting();

  // Bytes held by the records and the trees over them.
  std::size_t bytesForTesting();

 private:
  struct State;
  void refuseNesting() const;
  // Runs the body under the held mutex; `trim` says whether enough was
  // released to hand the free heap back once the mutex is let go.
  bool runLocked(const char* holder, const std::function<bool(Transaction&)>& body, bool& trim);
  std::unique_ptr<State> state_;
};

class DeviceTable::Transaction {
 public:
  enum class StoreResult { kStored, kBadExpiry, kTableFull };
  // The key and the record are views into the table (see DeviceView): valid
  // during the call, and after a store or remove by the visitor only the key.
  using Visitor = std::function<void(std::string_view key, const DeviceView& device)>;

  // Stores `device` under `key`, replacing any record there, its expiry
  // included. Its time to live is ExpiredAt minus now, in whole seconds since
  // the epoch; when that is 0 or less the record is expired at once (absent
  // for get and the visits). When ExpiredAt cannot be read, or the zone
  // cannot be loaded, nothing is stored (a record under the key stays as it
  // was) and kBadExpiry is returned; the caller reports it. A new key beyond
  // the table's bound (limitRecords) is not stored: kTableFull.
  StoreResult storeDevice(std::string_view key, const Device& device);

  // What storeAgain() changes in a stored record; every other field stays.
  struct Change {
    std::optional<bool> online{};
    std::optional<bool> auth{};
    std::optional<std::string_view> ip{};
  };

  // The store-device operation over the live record under `key` as it
  // stands, with `change` applied (its time to live recomputed from its
  // ExpiredAt): what get(), a change and storeDevice() would do, without
  // copying the record out. Nothing when there is no live record under the
  // key. May be called by a visitor on the record it visits.
  std::optional<StoreResult> storeAgain(std::string_view key, const Change& change);

  std::optional<Device> get(std::string_view key);

  // The live record under `key` read in place: valid until the next store
  // or remove in this transaction.
  std::optional<DeviceView> find(std::string_view key);

  // False ("not found") when there is no record under the key. A record whose
  // expiry instant has passed is removed and counts as found.
  bool remove(std::string_view key);

  void removeAll();

  // Says that the records of the client `name` (A-Z folded, as the Name
  // index compares) are now as a newer word than any list asked for before
  // now leaves them: a replacement begun before this call keeps them as
  // they are when it is swapped in. Call it in the transaction that first
  // changes the client's records for that word (an event's removal), so no
  // replacement can slip in between.
  void noteNewerWord(std::string_view name);

  // What replaceAll() did.
  struct Replaced {
    std::size_t stored = 0;  // records of the replacement now in the table
    std::size_t kept = 0;    // records of clients with a newer word, kept as they were
    // Those clients' names, A-Z folded: a record of the table after the
    // swap came from the replacement unless its folded Name is one of them.
    std::vector<std::string> keptClients{};
  };

  // Replaces the whole content by the replacement's, in one step that costs
  // what the clients with a newer word hold, not the table's size: for each
  // client whose newer word was noted after the replacement was begun, the
  // replacement's records of that Name are left out and the table's live
  // records of that Name are kept as they are (flags, IP and expiry
  // instant; over a record of another client under the same key). The
  // replacement then holds the table's old content, freed when it is
  // destroyed (outside the mutex, as it should be). Undone on rollback: the
  // table as before, the replacement holding its content again, less the
  // newer clients' records of its own and with copies of the table's.
  Replaced replaceAll(Replacement& replacement);

  // Every live record in ascending byte order of keys. The visitor may store
  // the record it is visiting; the write takes effect at once.
  void visitAll(const Visitor& visit);

  // Every live record whose Name equals `name` with A-Z folded, in ascending
  // byte order of keys. The visitor only reads.
  void visitByName(std::string_view name, const Visitor& visit);

  // For tests only.

  // Every live record in the order of the index created under `index`;
  // false (nothing visited) when there is none. The visitor only reads.
  bool visitIndex(std::string_view index, const Visitor& visit);

 private:
  friend class DeviceTable;
  explicit Transaction(State& state) : state_(state) {}
  State& state_;
};

// A new content for the whole table, built apart by one thread while the
// table goes on serving everyone else, then swapped in by
// Transaction::replaceAll(). It keeps the table's indexes and bound; its
// expiry instants are measured when each record is stored, as the table's
// are. Not thread-safe: one thread builds it, and no transaction other than
// its replaceAll() may touch it meanwhile. Destroying it frees what it
// holds (after a swap, the table's old content) and hands a large release
// back to the system.
class DeviceTable::Replacement {
 public:
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // As Transaction::storeDevice(), into this content: a later store under
  // a key replaces the earlier record; beyond the bound, kTableFull.
  Transaction::StoreResult storeDevice(std::string_view key, const Device& device);

  // Records held.
  std::size_t size() const;

  // Every record held (expired ones included), in ascending byte order of
  // keys: after a swap, the table's old content. The visitor only reads.
  void visitAll(const Transaction::Visitor& visit) const;

 private:
  friend class DeviceTable;
  friend class Transaction;
  struct Content;
  Replacement(State& table, std::uint64_t mark);
  State& table_;
  const std::uint64_t mark_;
  std::unique_ptr<Content> content_;
};

}  // namespace nas
