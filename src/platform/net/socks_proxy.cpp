#include "platform/net/socks_proxy.h"

#include <cstdlib>

#include "platform/ascii.h"
#include "platform/environment.h"
#include "platform/no_proxy.h"

namespace nas {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool nonEmpty(std::optional<std::string_view> value) { return value && !value->empty(); }

}  // namespace

std::optional<SocksProxy> parseSocksProxyUrl(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos) {
    std::string scheme = lowerAscii(url.substr(0, schemeEnd));
    if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;
    url.remove_prefix(schemeEnd + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));

  SocksProxy proxy;
  std::size_t at = url.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = url.substr(0, at);
    std::size_t colon = userInfo.find(':');
    proxy.username = percentDecoded(userInfo.substr(0, colon));
    if (colon != std::string_view::npos)
      proxy.password = percentDecoded(userInfo.substr(colon + 1));
    url.remove_prefix(at + 1);
  }

  std::string_view portText;
  if (!url.empty() && url.front() == '[') {
    std::size_t close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    proxy.host = url.substr(1, close - 1);
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    std::size_t colon = url.rfind(':');
    if (colon != std::string_view::npos && url.find(':') == colon) {
      proxy.host = url.substr(0, colon);
      portText = url.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    } else {
      proxy.host = url;  // no port, or a bare IPv6 literal
    }
  }
  if (proxy.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    auto port = parsePort(portText);
    if (!port) return std::nullopt;
    proxy.port = *port;
  }
  return proxy;
}

std::string socksProxyForBroker(std::string_view host) {
  // Only the lower-case variable switches the proxy on; the upper-case one,
  // when set, names it.
  std::string lowerProxy = environmentOr("all_proxy");
  if (lowerProxy.empty()) return "";
  std::string proxy = environmentOr("ALL_PROXY");
  if (proxy.empty()) proxy = lowerProxy;
  std::string noProxy = environmentOr("NO_PROXY");
  if (noProxy.empty()) noProxy = environmentOr("no_proxy");
  if (noProxyMatches(noProxy, host)) return "";
  return proxy;
}

std::optional<std::string> unusedAllProxyNotice(std::optional<std::string_view> ALL_PROXY,
                                                std::optional<std::string_view> all_proxy) {
  if (!nonEmpty(ALL_PROXY) || nonEmpty(all_proxy)) return std::nullopt;
  return "ALL_PROXY is set but all_proxy is empty: the broker connection goes direct, without "
         "the SOCKS5 proxy (set all_proxy to use it)";
}

std::optional<std::string> unusedAllProxyNoticeFromEnvironment() {
  return unusedAllProxyNotice(environmentVariable("ALL_PROXY"), environmentVariable("all_proxy"));
}

}  // namespace nas
