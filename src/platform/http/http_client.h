// HTTP(S) client on libcurl, with the platform's defaults.
//
//  - Certificates and host names are always verified (TLS 1.2 at least);
//    SSL_CERT_FILE and SSL_CERT_DIR name the trusted roots when set. A
//    request may bring a trust of its own instead (HttpPeerTrust): pinned
//    public keys, or a file of CAs that replaces the roots for it alone.
//    What one exchange sets never outlives it: the handle is reset after
//    it, and libcurl takes up a kept connection or a TLS session only for
//    an exchange whose TLS settings are the same (see http_exchange.cpp).
//  - A certificate refused is told apart from other failures
//    (HttpResult::certificateRefusal), with the reason and the peer.
//  - Redirects are followed up to 10 times, all within the time limit: 301,
//    302 and 303 turn a POST into a GET without body, 307 and 308 repeat
//    method and body. A redirect never goes from https to http. One to
//    another origin (scheme, host or port) fails, unless the request allows
//    it; it is then followed without the request's own headers and body, so
//    that what the caller meant for one peer never reaches another.
//  - "Accept-Encoding: gzip" is sent and gzip answers arrive decompressed;
//    every request carries "User-Agent: nas-agent/<version>".
//  - Proxies come from HTTPS_PROXY / HTTP_PROXY and NO_PROXY (the lower-case
//    form is read when the upper-case one is empty); ALL_PROXY is never used
//    here; "localhost" and loopback addresses are never proxied.
//  - No cookie store; the status code is reported but the agent never acts
//    on it.
//  - The answer body is capped (after decompression); a larger answer is a
//    transport failure.
//
// An HttpClient holds a pool of curl easy handles, so connections stay warm
// across calls; it has internal synchronization and may be safely used by
// many threads at once. Not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/certificate_refusal.h"

namespace nas {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How the peer's certificate is judged for one request; empty: as every
// request is (the chain against SSL_CERT_FILE / SSL_CERT_DIR or the system's
// roots, and the host name).
struct HttpPeerTrust {
  // "sha256//BASE64" pins joined by ";" (curl's form): the key must be one
  // of them; chain and name are not checked.
  std::string pinnedPublicKeys{};
  // A PEM file of CAs trusted instead of the roots (and of SSL_CERT_DIR),
  // with the usual chain and name checks. With pins as well, both apply.
  std::string caFile{};

  bool empty() const { return pinnedPublicKeys.empty() && caFile.empty(); }
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // absolute http(s) URL, query included
  HttpHeaders headers;         // sent beside the client's own
  std::string body;            // sent with POST
  // Whether a redirect to another origin is followed (bare: without
  // `headers` and `body`) rather than failing the exchange.
  bool followRedirectsToOtherOrigins = false;
  // Whether the answer's body is kept; without, its bytes are read (within
  // the cap) and dropped as they come, for an answer nothing reads.
  bool keepBody = true;
  // Opens the connection (TCP, TLS for https, through the proxy) and sends
  // no request: ok once the connection stands.
  bool connectOnly = false;
  HttpPeerTrust trust;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final answer, in arrival order, names as sent
  std::string body;     // empty when the request did not keep it
};

struct HttpResult {
  bool ok = false;        // false: the exchange failed at the transport level
  std::string error;      // the failure's text; never holds a query or a header
  HttpResponse response;  // when ok
  // Set when the failure was the peer's certificate being refused; `error`
  // is then certificateRefusalText() of it.
  std::optional<CertificateRefusal> certificateRefusal;
};

// Whether `url` is an absolute http or https URL that a request can be built
// for.
bool isValidHttpUrl(const std::string& url);

struct HttpClientSettings;

class HttpClient {
 public:
  struct Options {
    // Whole exchange (connect, redirects, body); zero means no limit.
    std::chrono::milliseconds totalTimeout{0};
    std::size_t maxBodyBytes = 64u << 20;
  };

  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult perform(const HttpRequest& request);
  // The same, the answer's body received into `bodyBuffer`'s memory: its
  // contents are dropped and its capacity used. A caller done with a large
  // answer spares the next one that much fresh memory.
  HttpResult perform(const HttpRequest& request, std::string bodyBuffer);

 private:
  // For HttpBatch, which sends with this client's settings.
  friend class HttpBatch;
  const HttpClientSettings& settings() const;
  // A new curl easy handle (CURL*) that shares this client's DNS answers and
  // TLS sessions; the caller cleans it up before the client goes.
  void* newEasyHandle();

  struct Impl;
  Impl* impl_;
};

}  // namespace nas
