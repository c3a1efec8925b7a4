/*
 * Each request either joins a sync already waiting or starts a detached thread that sleeps until
 * the due time and runs the callback; one mutex guards the flag and last start that decide this.
 */
#include "cloud/catch_up_sync.h"

#include <mutex>
#include <optional>
#include <thread>

namespace nas {

struct CatchUpSync::State {
  std::function<void()> sync;
  std::chrono::milliseconds minimumGap;
  std::mutex mutex;
  bool waiting = false;
  std::optional<std::chrono::steady_clock::time_point> lastStart;
};

CatchUpSync::CatchUpSync(std::function<void()> sync, std::chrono::milliseconds minimumGap)
    : state_(std::make_shared<State>()) {
  state_->sync = std::move(sync);
  state_->minimumGap = minimumGap;
}

void CatchUpSync::request() {
  auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point due = now;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->waiting) return;  // the waiting sync starts after this request: it covers it
    state_->waiting = true;
    // With a 60 s gap and a last start at 100 s, a request at 130 s is due at 160 s, one at 170 s
    // at once.
    if (state_->lastStart && *state_->lastStart + state_->minimumGap > now)
      due = *state_->lastStart + state_->minimumGap;
  }
  // The thread shares the state, so it may outlive this object.
  std::thread([state = state_, due] {
    std::this_thread::sleep_until(due);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Cleared before the sync runs, so a request made during it gets a later sync of its own.
      state->waiting = false;
      state->lastStart = std::chrono::steady_clock::now();
    }
    // Called with the mutex released, so request() need not wait out a running sync.
    state->sync();
  }).detach();
}

}  // namespace nas
