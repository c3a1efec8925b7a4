/*
 * Passes service state to systemd through libsystemd, leaving NOTIFY_SOCKET set for later calls.
 */
#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace nas {

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStatus(std::string_view status) {
  std::string message = "STATUS=";
  // Newlines separate assignments in the protocol, so one inside the text would end STATUS early.
  for (char c : status) message.push_back(c == '\n' ? ' ' : c);
  sd_notify(0, message.c_str());
}

void notifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

std::uint64_t watchdogIntervalMicroseconds() {
  std::uint64_t interval = 0;
  if (sd_watchdog_enabled(0, &interval) <= 0) return 0;
  return interval;
}

}  // namespace nas
