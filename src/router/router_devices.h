// What the check learns from the router: the online devices and the
// authenticated user sessions. Kicking a MAC is kick_mac.h's.
//
// Free functions over the shared RouterSession and the device table; each
// row is applied in a short transaction of its own. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "devices/device_table.h"
#include "router/router_call.h"
#include "router/router_session.h"

namespace nas {

// Marks every device on the router's LAN listing online, with its IP, in two
// steps, so that other work can be done while the router answers: the call,
// then marking the devices on what it answered. A listing the router refuses
// is reported on standard error.
CallAnswer askRouterOnlineDevices(RouterSession& session);
void markRouterOnlineDevices(const CallAnswer& answer, DeviceTable& table);

// Marks every device with an authenticated session on the router as such,
// in two steps as above (the check judges its pending kicks against the
// same answer). A listing the router refuses is reported on standard error.
// The listing is received into `bodyBuffer`'s memory (the device listing's,
// in a check). markRouterAuthUsers puts the sessions whose MAC has no live
// record into `withoutRecord` (as the router wrote them), and is false when
// the list was not had.
CallAnswer askRouterAuthUsers(RouterSession& session, std::string bodyBuffer = {});
bool markRouterAuthUsers(const CallAnswer& answer, DeviceTable& table,
                         std::vector<std::string>* withoutRecord = nullptr);
void syncRouterAuthUsers(RouterSession& session, DeviceTable& table, std::string bodyBuffer = {});

}  // namespace nas
