// Reading the router's session key out of the login answer's Set-Cookie
// headers: the last "sess_key" cookie whose value a cookie may carry.
//
// A pure function; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "platform/http/http_client.h"

namespace nas {

// The value of the last acceptable "sess_key" cookie among the Set-Cookie
// headers, in arrival order; nothing when there is none.
std::optional<std::string> sessKeyFromHeaders(const HttpHeaders& headers);

}  // namespace nas
