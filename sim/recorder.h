// An append-only list of what a fake peer received, for tests to inspect
// and to wait on. Has internal synchronization and may be safely accessed
// concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace sim {

template <typename Record>
class Recorder {
 public:
  void add(Record record) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    changed_.notify_all();
  }

  std::vector<Record> snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

  // Waits (bounded) until `done` holds for the records so far.
  bool waitFor(const std::function<bool(const std::vector<Record>&)>& done,
               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(records_); });
  }

  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([count](const std::vector<Record>& all) { return all.size() >= count; },
                   timeout);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;
};

}  // namespace sim
