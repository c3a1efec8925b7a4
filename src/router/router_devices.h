// What the agent learns from the router, and what it asks the router to do:
// the online devices, the authenticated user sessions, and kicking a MAC.
//
// Free functions over the shared RouterSession and the device table; each
// row is applied in a short transaction of its own. Thread-safe.
#pragma once

#include <string>

#include "devices/device_table.h"
#include "router/router_call.h"
#include "router/router_session.h"

namespace nas {

// Marks every device on the router's LAN listing online, with its IP. A
// listing the router refuses is reported on standard error.
void syncRouterOnlineDevices(RouterSession& session, DeviceTable& table);

// The same in two steps, so that other work can be done while the router
// answers: the call, then marking the devices on what it answered.
CallAnswer askRouterOnlineDevices(RouterSession& session);
void markRouterOnlineDevices(const CallAnswer& answer, DeviceTable& table);

// Marks every device with an authenticated session on the router as such.
// A listing the router refuses is reported on standard error. The listing is
// received into `bodyBuffer`'s memory (the device listing's, in a check).
void syncRouterAuthUsers(RouterSession& session, DeviceTable& table, std::string bodyBuffer = {});

// Ends every authenticated session the router finds for `mac`. Only a whole
// MAC address is searched for (see mac_address.h); any other text is
// reported and nothing is sent. A search or a kick that fails is reported
// on standard error and tried once more.
void kickMac(RouterSession& session, const std::string& mac);

}  // namespace nas
