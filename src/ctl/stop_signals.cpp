/*
 * Turns the first SIGTERM or SIGINT into an ordered end of the process. Both signals stay blocked,
 * so they wait for the thread that start() detaches, which takes them synchronously and may
 * therefore lock and allocate as ordinary code does. That thread hands the steps to a second one
 * and keeps the time itself; whichever reaches its exit first ends the process.
 */
#include "ctl/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/exit_status.h"
#include "core/orderly_stop.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/service_notify.h"

namespace nas {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process as the signal's default action would.
[[noreturn]] void dieOf(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // The signal is still blocked in this thread; without this, raise() would only leave it pending.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  exitProcess(128 + signal);  // not reached: the signal is fatal now
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopOnSignal::disconnectAtStop(std::function<void(std::chrono::milliseconds)> disconnect) {
  std::lock_guard lock(mutex_);
  disconnect_ = std::move(disconnect);
}

void StopOnSignal::removeSocketAtStop(std::string path) {
  // The atomic pointer lets the stop read the path without the mutex.
  socketPath_.store(new std::string(std::move(path)));  // kept until the process ends
}

void StopOnSignal::start() {
  std::thread([this] { waitForSignals(); }).detach();
}

void StopOnSignal::waitForSignals() {
  const sigset_t set = stopSignals();
  int first = 0;
  while (sigwait(&set, &first) != 0) {
  }
  beginStop();
  notifyStopping();
  plainErrorLine(std::string("stop: SIG") + sigabbrev_np(first) +
                 " received, stopping (a second signal ends the agent at once)");
  std::thread([this] { stopInOrder(); }).detach();
  // A fixed deadline, so that an interrupted wait goes on with the time left and does not start
  // again at 10 s.
  const auto until = std::chrono::steady_clock::now() + kMostStopTime;
  for (std::chrono::nanoseconds left = kMostStopTime; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::nanoseconds>(
           until - std::chrono::steady_clock::now())) {
    // timespec takes whole seconds and the rest apart: 9.25 s becomes 9 and 250000000.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec bound{.tv_sec = whole.count(), .tv_nsec = (left - whole).count()};
    const int second = sigtimedwait(&set, nullptr, &bound);
    if (second > 0) dieOf(second);
    // EINTR waits again; a timeout (EAGAIN) leaves the loop.
    if (errno != EINTR) break;
  }
  plainErrorLine("stop: not done within " + std::to_string(kMostStopTime.count()) +
                 " s, ending now");
  exitWith(ExitStatus::StoppedInOrder);
}

void StopOnSignal::stopInOrder() {
  if (!waitForKicksToEnd(kKickGraceAtStop))
    plainErrorLine("stop: a kick still under way after " +
                   std::to_string(kKickGraceAtStop.count()) + " s is left unfinished");
  std::function<void(std::chrono::milliseconds)> disconnect;
  {
    // Copied under the lock and called outside it, so a setter never waits for the disconnect.
    std::lock_guard lock(mutex_);
    disconnect = disconnect_;
  }
  if (disconnect) disconnect(std::chrono::seconds(2));
  if (const std::string* path = socketPath_.load()) unlink(path->c_str());
  exitWith(ExitStatus::StoppedInOrder);
}

}  // namespace nas
