/*
 * Builds a notice when ALL_PROXY is non-empty while all_proxy is unset or empty, reading the
 * environment afresh on each call.
 */
#include "platform/broker_proxy_notice.h"

#include <cstdlib>

namespace nas {
namespace {

bool nonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> unusedAllProxyNotice() {
  if (!nonEmpty("ALL_PROXY") || nonEmpty("all_proxy")) return std::nullopt;
  return "ALL_PROXY is set but all_proxy is empty: the broker connection goes direct, without "
         "the SOCKS5 proxy (set all_proxy to use it)";
}

}  // namespace nas
