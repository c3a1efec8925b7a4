// What the agent learns from the router, and what it asks the router to do:
// the online devices, the authenticated user sessions, and kicking a MAC.
//
// Free functions over the shared RouterSession and the device table; each
// row is applied in a short transaction of its own. Thread-safe.
#pragma once

#include <string>

#include "devices/device_table.h"
#include "router/router_session.h"

namespace nas {

// Marks every device on the router's LAN listing online, with its IP.
void syncRouterOnlineDevices(RouterSession& session, DeviceTable& table);

// Marks every device with an authenticated session on the router as such.
void syncRouterAuthUsers(RouterSession& session, DeviceTable& table);

// Ends every authenticated session the router finds for `mac`. A kick the
// router does not confirm is reported on standard error and tried once more.
void kickMac(RouterSession& session, const std::string& mac);

}  // namespace nas
