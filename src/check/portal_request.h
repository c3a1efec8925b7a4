// The portal's web-RADIUS request that lets one device in.
//
// Fire-and-forget: the answer is not read and a failure is not reported;
// the router's authenticated list at a later check tells whether it worked.
// Plain values and free functions; thread-safe.
#pragma once

#include <string>

#include "core/config.h"
#include "platform/http/http_client.h"

namespace nas {

// The query: fail, passwd, success, usrip, usrmac, usrname, form-encoded.
std::string portalQuery(const Config& config, const std::string& name, const std::string& password,
                        const std::string& ip, const std::string& mac);

// One device's authentication at the portal: the request to send, and the
// Auth User line that finished() writes once the request has ended
// (answered, failed or timed out; the line comes whatever the outcome).
struct PortalAuth {
  HttpRequest request;
  std::string authUserLine;

  void finished() const;
};

// Builds the request carrying the device's credentials. Ends the process
// with "[local][500]Init Request Error" when the portal URL is no URL.
PortalAuth auth(const Config& config, const std::string& name, const std::string& password,
                const std::string& ip, const std::string& mac);

}  // namespace nas
