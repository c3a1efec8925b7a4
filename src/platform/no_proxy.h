// Matching a host against a NO_PROXY list.
//
// The list is comma-separated; white space around entries is ignored. "*"
// matches every host. An entry matches the host itself and its sub-domains
// (a leading "." on the entry is ignored), compared without regard to letter
// case; an IP literal matches only itself. A port on the entry is ignored.
//
// Pure function; thread-safe.
#pragma once

#include <string_view>

namespace nas {

bool noProxyMatches(std::string_view list, std::string_view host);

// "localhost", names under ".localhost", 127.0.0.0/8, ::1 and the IPv4-mapped
// ::ffff:127.0.0.0/104: never proxied.
bool isLoopbackHost(std::string_view host);

}  // namespace nas
