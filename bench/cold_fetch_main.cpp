// The start-up sync's floor as a program: a process of its own, linked with
// libcurl alone, that makes one cold GET (a new connection, a full TLS
// handshake, the gzip body inflated and thrown away) and exits. The scenario
// times it from its start to its exit, as it times the agent from its start
// to its sync line, so both pay a process start and libcurl's loading.
//
//   nas_bench_cold_fetch CA_FILE URL [HEADER...]
//
// Exits 0 after a 200 answer; 1 otherwise, saying why on standard error.
#include <curl/curl.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nas_bench_cold_fetch CA_FILE URL [HEADER...]\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (int i = 3; i < argc; ++i) headers = curl_slist_append(headers, argv[i]);
  auto discard = +[](char*, size_t size, size_t count, void*) { return size * count; };
  curl_easy_setopt(easy, CURLOPT_URL, argv[2]);
  curl_easy_setopt(easy, CURLOPT_CAINFO, argv[1]);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK || status != 200) {
    std::fprintf(stderr, "cold fetch: %s, status %ld\n", curl_easy_strerror(code), status);
    return 1;
  }
  return 0;
}
