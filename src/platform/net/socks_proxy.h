// The start-up notice for a SOCKS5 proxy setting the broker connection does
// not use.
//
// Only a non-empty all_proxy switches the broker's SOCKS5 proxy on (the URL
// then comes from ALL_PROXY, else all_proxy). An ALL_PROXY set on its own
// therefore does nothing, which an operator who set it would not guess.
//
// unusedAllProxyNotice() is a pure function; the environment-reading form
// must not race with setenv(). Otherwise thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nas {

// The line to write when ALL_PROXY is set and all_proxy is empty or absent
// (nullopt: the variable is absent); nothing otherwise.
std::optional<std::string> unusedAllProxyNotice(std::optional<std::string_view> ALL_PROXY,
                                                std::optional<std::string_view> all_proxy);

// The same for the process's environment.
std::optional<std::string> unusedAllProxyNoticeFromEnvironment();

}  // namespace nas
