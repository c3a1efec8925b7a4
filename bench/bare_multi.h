// The floor for requests that overlap: bare libcurl's multi interface
// keeping `concurrency` requests in flight on kept-alive connections (HTTP/2
// multiplexing where the server offers it), with no work between them. The
// agent's portal sweep is judged against it at the same concurrency.
//
// A plain function over its own handles; call it from any one thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "bench/phase_clock.h"

namespace bench {

// Makes every GET of `urls`, `concurrency` at a time, and returns the wall
// seconds it took. Bodies are discarded; a failed request is not retried.
inline double bareMultiSeconds(const std::vector<std::string>& urls, std::size_t concurrency,
                               const std::string& caFile) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(concurrency));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(concurrency));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  auto discard = +[](char*, size_t size, size_t count, void*) { return size * count; };
  std::vector<CURL*> idle;
  std::size_t next = 0, inFlight = 0;
  const auto start = Clock::now();
  while (next < urls.size() || inFlight > 0) {
    while (next < urls.size() && inFlight < concurrency) {
      CURL* easy = nullptr;
      if (idle.empty()) {
        easy = curl_easy_init();
      } else {
        easy = idle.back();
        idle.pop_back();
      }
      curl_easy_setopt(easy, CURLOPT_URL, urls[next++].c_str());
      curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
      curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
      curl_multi_add_handle(multi, easy);
      ++inFlight;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    bool ended = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      curl_multi_remove_handle(multi, easy);
      idle.push_back(easy);
      --inFlight;
      ended = true;
    }
    // As short a wait as the agent's own batch allows itself.
    if (!ended && inFlight > 0) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  const double seconds = secondsSince(start);
  curl_multi_cleanup(multi);
  for (CURL* easy : idle) curl_easy_cleanup(easy);
  return seconds;
}

}  // namespace bench
