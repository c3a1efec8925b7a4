// Which SOCKS5 proxy the broker connection goes through: the proxy URL's
// form, the choice from the environment, and the start-up notice for a
// setting that choice does not use.
//
// Only a non-empty all_proxy switches the broker's SOCKS5 proxy on (the URL
// then comes from ALL_PROXY, else all_proxy). An ALL_PROXY set on its own
// therefore does nothing, which an operator who set it would not guess.
//
// parseSocksProxyUrl() and unusedAllProxyNotice() are pure functions; the
// environment-reading ones must not race with setenv(). Otherwise
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nas {

struct SocksProxy {
  std::string host;
  std::uint16_t port = 1080;
  std::string username;  // user/password is offered only when not empty
  std::string password;
  bool operator==(const SocksProxy&) const = default;
};

// "socks5://user:pass@host:port", "socks5h://...", "host:port" or "host";
// "[v6]:port" for IPv6. User and password may be percent-encoded. Nullopt
// for another scheme, an empty host or a bad port.
std::optional<SocksProxy> parseSocksProxyUrl(std::string_view url);

// The proxy URL for a broker at `host`: "" unless `all_proxy` is not empty;
// then `ALL_PROXY`, or `all_proxy` when `ALL_PROXY` is empty; "" again when
// `host` matches `NO_PROXY` (or `no_proxy` when `NO_PROXY` is empty).
std::string socksProxyForBroker(std::string_view host);

// The line to write when ALL_PROXY is set and all_proxy is empty or absent
// (nullopt: the variable is absent); nothing otherwise.
std::optional<std::string> unusedAllProxyNotice(std::optional<std::string_view> ALL_PROXY,
                                                std::optional<std::string_view> all_proxy);

// The same for the process's environment.
std::optional<std::string> unusedAllProxyNoticeFromEnvironment();

}  // namespace nas
