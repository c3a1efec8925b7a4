// Kicking a MAC: ends the router's authenticated sessions of one device.
//
// A free function over the shared RouterSession. Thread-safe.
#pragma once

#include <string>

#include "router/router_session.h"

namespace nas {

// Ends every authenticated session the router finds for `mac`. Only a whole
// MAC address is searched for (see mac_address.h); any other text is
// reported and nothing is sent. A search or a kick that fails is reported
// on standard error and tried once more.
void kickMac(RouterSession& session, const std::string& mac);

}  // namespace nas
