// The device table: the agent's only state. In memory, keyed by MAC text
// (byte for byte, never normalised), one record per key, each with its own
// expiry instant on the steady clock.
//
// All access goes through exclusive transactions: update() runs a body under
// the table's one mutex, so transactions never interleave; a body that
// returns false is rolled back (every store, delete and delete-all undone).
// The table has internal synchronization and may be safely shared by all
// threads. Not copyable. Not re-entrant: a transaction must not open another
// one (update() called from inside a body on the same thread throws
// std::logic_error, as do the table's other calls).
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
// Layout, chosen for a small footprint at 100,000 records and more:
//  - one allocation per record: expiry instant, flags and the texts packed
//    with their lengths (Mac left out when it equals the key); the stored
//    JSON text is never kept, toStoredJson() (for tests) rebuilds it from the fields.
//    A store that fits the allocation writes over it in place;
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
// Some 150 bytes of heap per record at 100,000 records, all of it included.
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

  class Transaction;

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
    // Its start, or the last time it said it moved on (noteProgress).
    Clock::time_point lastProgress;
  };
  std::optional<Holder> holder() const;

  // Starts the once-a-second purge of expired records on a thread of its own.
  void startPurge();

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
  bool runLocked(const char* holder, const std::function<bool(Transaction&)>& body);
  std::unique_ptr<State> state_;
};

class DeviceTable::Transaction {
 public:
  enum class StoreResult { kStored, kBadExpiry };
  // The key and the record are views into the table (see DeviceView): valid
  // during the call, and after a store or remove by the visitor only the key.
  using Visitor = std::function<void(std::string_view key, const DeviceView& device)>;

  // Stores `device` under `key`, replacing any record there, its expiry
  // included. Its time to live is ExpiredAt minus now, in whole seconds since
  // the epoch; when that is 0 or less the record is expired at once (absent
  // for get and the visits). When ExpiredAt cannot be read, or the zone
  // cannot be loaded, nothing is stored (a record under the key stays as it
  // was) and kBadExpiry is returned; the caller reports it.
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

  // Every live record in ascending byte order of keys. The visitor may store
  // the record it is visiting; the write takes effect at once.
  void visitAll(const Visitor& visit);

  // Every live record whose Name equals `name` with A-Z folded, in ascending
  // byte order of keys. The visitor only reads.
  void visitByName(std::string_view name, const Visitor& visit);

  // Says that this long transaction moved on (an exchange it makes with a
  // peer ended, within that exchange's time limit): one that holds the
  // table for long while it keeps doing so is working, not stuck.
  void noteProgress();

  // For tests only.

  // Every live record in the order of the index created under `index`;
  // false (nothing visited) when there is none. The visitor only reads.
  bool visitIndex(std::string_view index, const Visitor& visit);

 private:
  friend class DeviceTable;
  explicit Transaction(State& state) : state_(state) {}
  State& state_;
};

}  // namespace nas
