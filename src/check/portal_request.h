// The portal's web-RADIUS request that lets one device in.
//
// Fire-and-forget: the answer is not read and a failure is not reported;
// the router's authenticated list at a later check tells whether it worked.
// Thread-safe.
#pragma once

#include <string>

#include "agent.h"

namespace nas {

// The query: fail, passwd, success, usrip, usrmac, usrname, form-encoded.
std::string portalQuery(const Config& config, const std::string& name, const std::string& password,
                        const std::string& ip, const std::string& mac);

// Sends the device's credentials to the portal and logs the Auth User line.
void auth(Agent& agent, const std::string& name, const std::string& password,
          const std::string& ip, const std::string& mac);

}  // namespace nas
