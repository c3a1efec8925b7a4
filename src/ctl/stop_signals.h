// The orderly stop on SIGTERM or SIGINT: no new event or kick is taken, a
// kick under way may finish (at most 5 s), DISCONNECT goes to the broker,
// the control socket is removed, and the agent exits with status 0, all
// within 10 s. A second signal ends it at once, killed by that signal, as an
// agent without the stop would have been (a service manager counts both as
// a clean end, not a failure to restart after).
//
// blockStopSignals() must run on the main thread before any other thread is
// made: every thread inherits the mask, and only the stop's own thread takes
// the signals. The watcher is made once and kept; its setters may be called
// from the main thread while its thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace nas {

inline constexpr std::chrono::seconds kKickGraceAtStop{5};
inline constexpr std::chrono::seconds kMostStopTime{10};

void blockStopSignals();

class StopOnSignal {
 public:
  StopOnSignal() = default;
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // Starts the thread that waits for the signals.
  void start();

  // What the stop ends, once it exists: the broker connection (DISCONNECT
  // within the limit given) and the control socket.
  void disconnectAtStop(std::function<void(std::chrono::milliseconds)> disconnect);
  void removeSocketAtStop(std::string path);

 private:
  void waitForSignals();
  void stopInOrder();

  std::mutex mutex_;
  std::function<void(std::chrono::milliseconds)> disconnect_;
  std::atomic<const std::string*> socketPath_{nullptr};
};

}  // namespace nas
