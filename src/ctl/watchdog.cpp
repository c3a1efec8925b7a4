/*
 * Runs an endless detached thread that holds the ProgressWatch by reference, so that object must
 * outlive the thread.
 */
#include "ctl/watchdog.h"

#include <thread>

#include "platform/service_notify.h"

namespace nas {

void startWatchdog(const ProgressWatch& progress, std::chrono::microseconds interval) {
  std::thread([&progress, interval] {
    while (true) {
      if (progress.progressing()) notifyWatchdog();
      std::this_thread::sleep_for(interval / 2);
    }
  }).detach();
}

}  // namespace nas
