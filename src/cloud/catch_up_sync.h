// Catching up with events missed while the broker connection was down.
//
// Events are not kept for a clean session, so after a reconnection the
// agent runs a client-list sync of its own. At most one starts a minute: a
// request within a minute of the last start is deferred to a minute after
// it, never dropped; requests made while one is already waiting share it.
//
// Has internal synchronization; request() may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace nas {

class CatchUpSync {
 public:
  explicit CatchUpSync(std::function<void()> sync,
                       std::chrono::milliseconds minimumGap = std::chrono::minutes(1));
  CatchUpSync(const CatchUpSync&) = delete;
  CatchUpSync& operator=(const CatchUpSync&) = delete;

  // Starts a sync on a thread of its own, now or once the gap has passed.
  void request();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nas
