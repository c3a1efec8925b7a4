// One HTTP request carried through its hops on a curl easy handle: the
// handle's set-up, the redirect rules, the time limit and the body cap that
// the blocking client (HttpClient::perform) and the concurrent batch
// (HttpBatch) share, so both treat a request alike.
//
// The driver owns the transfer: after begin(), it calls prepareHop(), runs
// the handle (curl_easy_perform, or through a multi handle), hands the
// transfer's code to hopEnded(), and repeats while that returns true; then
// finish() gives the result. Part of the platform layer, not used beyond it.
// An exchange is used by one thread at a time; the settings are read-only
// and may be shared by any number of exchanges at once.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/http/http_client.h"
#include "platform/http/proxy_settings.h"

namespace nas {

// What every request of one HttpClient is sent with; fixed when the client
// is built.
struct HttpClientSettings {
  HttpClient::Options options;
  ProxySettings proxies;
  std::string noProxyList;
  std::string caFile;
  std::string caDirectory;
  std::string userAgent;
};

class HttpExchange {
 public:
  // `request` and `easy` must outlive the exchange; the handle is reset
  // (connections kept) by finish().
  HttpExchange(const HttpClientSettings& settings, const HttpRequest& request, CURL* easy);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Checks the request and sets the handle up; false when the request
  // cannot be sent (finish() says why).
  bool begin();
  // Receives the answer's body into `buffer`'s memory (its contents
  // dropped). Before begin().
  void receiveInto(std::string buffer);
  // Points the handle at the next hop, within what is left of the time
  // limit; false when no hop can be made (finish() says why).
  bool prepareHop();
  // Judges a hop whose transfer ended with `code`: true when a redirect is
  // to be followed (call prepareHop() again), false when the exchange is over.
  bool hopEnded(CURLcode code);
  // The outcome; resets the handle so that it holds nothing of this request.
  HttpResult finish();

  CURL* easy() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nas
