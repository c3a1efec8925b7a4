// Service status for systemd's notify protocol (READY=1, STATUS=...).
//
// A no-op when NOTIFY_SOCKET is not set, so the agent behaves the same
// outside a service manager. Thread-safe.
#pragma once

#include <string_view>

namespace nas {

void notifyReady();
void notifyStatus(std::string_view status);

}  // namespace nas
