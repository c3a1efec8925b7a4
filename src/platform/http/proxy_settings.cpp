/*
 * Chooses a proxy in two steps: libcurl's parser splits the URL, then the host is tested for a
 * direct connection before the scheme picks a setting. Failures end in an empty string, the same
 * answer as a direct connection, so a caller cannot tell them apart.
 */
#include "platform/http/proxy_settings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "platform/ascii.h"
#include "platform/environment.h"
#include "platform/no_proxy.h"

namespace nas {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Gives an empty string both for an absent part and for an error; the text is copied because the
// buffer must go back through curl_free.
std::string urlPart(CURLU* url, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(url, what, &part, 0) != CURLUE_OK || part == nullptr) return {};
  std::string out(part);
  curl_free(part);
  return out;
}

bool listHasWildcard(std::string_view list) {
  while (true) {
    std::size_t comma = list.find(',');
    // With no comma left, substr takes the whole rest, so the last entry is tested too:
    // "corp.test, * " matches in the second round.
    if (trimBlanks(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings settings;
  // The upper-case variable when it is set and not empty, else the lower-case one.
  settings.httpsProxy = environmentOr("HTTPS_PROXY", environmentOr("https_proxy"));
  settings.httpProxy = environmentOr("HTTP_PROXY", environmentOr("http_proxy"));
  settings.noProxy = environmentOr("NO_PROXY", environmentOr("no_proxy"));
  return settings;
}

std::string proxyFor(const ProxySettings& settings, std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return {};
  std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  // The temporary strings live until this full expression ends, so the views made of them stay
  // valid during the call.
  return proxyForHost(settings, urlPart(parsed.get(), CURLUPART_SCHEME),  // lower-cased by curl
                      urlPart(parsed.get(), CURLUPART_HOST));
}

std::string proxyForHost(const ProxySettings& settings, std::string_view scheme,
                         std::string_view host) {
  if (host.empty() || isLoopbackHost(host) || noProxyMatches(settings.noProxy, host)) return {};
  if (scheme == "https") return settings.httpsProxy;
  if (scheme == "http") return settings.httpProxy;
  return {};
}

std::string curlNoProxyList(const ProxySettings& settings) {
  // Looked for before the loopback names are appended, since "*" must stand alone.
  if (listHasWildcard(settings.noProxy)) return "*";
  std::string list(trimBlanks(settings.noProxy));
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.1,::1";
  return list;
}

}  // namespace nas
