#include "platform/net/socks_proxy.h"

#include <cstdlib>

namespace nas {
namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool nonEmpty(std::optional<std::string_view> value) { return value && !value->empty(); }

}  // namespace

std::optional<std::string> unusedAllProxyNotice(std::optional<std::string_view> ALL_PROXY,
                                                std::optional<std::string_view> all_proxy) {
  if (!nonEmpty(ALL_PROXY) || nonEmpty(all_proxy)) return std::nullopt;
  return "ALL_PROXY is set but all_proxy is empty: the broker connection goes direct, without "
         "the SOCKS5 proxy (set all_proxy to use it)";
}

std::optional<std::string> unusedAllProxyNoticeFromEnvironment() {
  return unusedAllProxyNotice(variable("ALL_PROXY"), variable("all_proxy"));
}

}  // namespace nas
