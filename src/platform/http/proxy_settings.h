// Which proxy an HTTP(S) request goes through.
//
// The proxy variables are read here rather than by libcurl, whose own reading
// of them differs: HTTPS_PROXY for https URLs and HTTP_PROXY for http URLs,
// each falling back to its lower-case form when the upper-case one is empty,
// and NO_PROXY (or no_proxy) listing hosts that are reached directly.
// ALL_PROXY / all_proxy are never used for HTTP: they belong to the MQTT
// channel. Loopback hosts ("localhost", 127.0.0.0/8, ::1) are never proxied.
//
// Plain values and pure functions; thread-safe. fromEnvironment() reads the
// environment and must not race with setenv().
#pragma once

#include <string>
#include <string_view>

namespace nas {

struct ProxySettings {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  static ProxySettings fromEnvironment();
};

// The proxy for `url`, or "" for a direct connection (loopback hosts, hosts
// matched by noProxy, URLs that cannot be parsed, schemes other than http(s)).
std::string proxyFor(const ProxySettings& settings, std::string_view url);

// The same for a URL already taken apart: its scheme (lower case) and host
// as libcurl's URL parser gives them.
std::string proxyForHost(const ProxySettings& settings, std::string_view scheme,
                         std::string_view host);

// The no-proxy list handed to libcurl, which applies it to redirect targets
// too: the configured list plus the loopback names. A "*" entry becomes "*"
// alone, the only form in which libcurl reads it as "every host".
std::string curlNoProxyList(const ProxySettings& settings);

}  // namespace nas
