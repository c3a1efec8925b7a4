// The device table: the agent's only state. In memory, keyed by MAC text
// (byte for byte, never normalised), one record per key, each with its own
// expiry instant on the steady clock.
//
// All access goes through exclusive transactions: update() runs a body under
// the table's one mutex, so transactions never interleave; a body that
// returns false is rolled back (every store, delete and delete-all undone).
// The table has internal synchronization and may be safely shared by all
// threads. Not copyable. A transaction must not open another one.
//
// Expired records (now strictly after their expiry instant) are absent for
// get() and for the visits; the purge thread removes them once a second,
// costing what it removes (an expiry-ordered index).
//
// Four named secondary indexes, created in the order Mac, Auth, Online,
// Name, order records by that member of the stored JSON (texts compared
// with A-Z folded to lower case), then by key. Only Name is read, by
// visitByName().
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

  // Starts the once-a-second purge of expired records on a thread of its own.
  void startPurge();

  // Removes every expired record now; returns how many. (The purge thread's
  // step, for tests.)
  std::size_t purgeExpired();

  std::size_t sizeForTesting();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class DeviceTable::Transaction {
 public:
  enum class StoreResult { kStored, kBadExpiry };

  // Stores `device` under `key`, replacing any record there; its time to live
  // is the whole seconds from now to ExpiredAt (0 when that lies in the past).
  // When ExpiredAt cannot be read (or the zone cannot be loaded) nothing is
  // stored and kBadExpiry is returned; the caller reports it.
  StoreResult storeDevice(const std::string& key, const Device& device);

  std::optional<Device> get(std::string_view key);

  // False ("not found") when there is no record under the key. A record whose
  // expiry instant has passed is removed and counts as found.
  bool remove(std::string_view key);

  void removeAll();

  // Every live record in ascending byte order of keys. The visitor may store
  // the record it is visiting; the write takes effect at once.
  void visitAll(const std::function<void(const std::string& key, const Device& device)>& visit);

  // Every live record whose Name equals `name` with A-Z folded, in ascending
  // byte order of keys. The visitor only reads.
  void visitByName(std::string_view name,
                   const std::function<void(const std::string& key, const Device& device)>& visit);

 private:
  friend class DeviceTable;
  explicit Transaction(State& state) : state_(state) {}
  State& state_;
};

}  // namespace nas
