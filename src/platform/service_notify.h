// Service status for systemd's notify protocol (READY=1, STATUS=...,
// WATCHDOG=1).
//
// A no-op when NOTIFY_SOCKET is not set, so the agent behaves the same
// outside a service manager. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace nas {

void notifyReady();
void notifyStatus(std::string_view status);
void notifyWatchdog();
// The agent has begun an orderly stop.
void notifyStopping();

// The watchdog interval the service manager asks for (WATCHDOG_USEC, for
// this process), or 0 when it asks for none.
std::uint64_t watchdogIntervalMicroseconds();

}  // namespace nas
