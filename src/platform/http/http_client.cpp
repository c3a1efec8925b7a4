/*
 * Performs HTTP exchanges on pooled libcurl easy handles. A call takes an idle handle or makes
 * one, lets an HttpExchange drive it hop by hop, and puts it back with its connections still open.
 * Proxies, trusted roots and the user agent are read once, in the constructor, and stay fixed for
 * the client's life. The pool has its own mutex, while DNS answers and TLS sessions are shared
 * between handles under libcurl's lock callbacks.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/environment.h"
#include "platform/http/http_exchange.h"
#include "platform/http/proxy_settings.h"

namespace nas {
namespace {

void initCurlOnce() {
  // curl_global_init is not thread-safe itself; every client calls it through here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

bool isValidHttpUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool valid = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view name(scheme);
    valid = (name == "http" || name == "https") && host != nullptr && *host != '\0';
  }
  // curl_free accepts null, so this holds when either part could not be read.
  curl_free(scheme);
  curl_free(host);
  return valid;
}

struct HttpClient::Impl {
  // One pooled easy handle; it keeps its own connection cache, which libcurl
  // does not allow to be shared between threads.
  struct Handle {
    CURL* easy = nullptr;
  };

  HttpClientSettings settings;

  // DNS answers and TLS sessions only.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so a DNS lookup does not wait
  // for a TLS session.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMutex;
  std::vector<std::unique_ptr<Handle>> idle;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].unlock();
  }

  std::unique_ptr<Handle> take() {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      // The handle given back last is taken first, as its connection is the likeliest to be still
      // open.
      if (!idle.empty()) {
        std::unique_ptr<Handle> handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    // Made outside the lock, so a slow creation holds up no other thread. The pool has no limit:
    // it grows to the largest number of calls made at once.
    auto handle = std::make_unique<Handle>();
    handle->easy = newEasyHandle();
    if (handle->easy == nullptr) return nullptr;
    return handle;
  }

  void giveBack(std::unique_ptr<Handle> handle) {
    std::lock_guard<std::mutex> lock(poolMutex);
    idle.push_back(std::move(handle));
  }

  CURL* newEasyHandle() {
    CURL* easy = curl_easy_init();
    // curl_easy_reset keeps the share, so it is attached once.
    if (easy != nullptr && share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    return easy;
  }

  HttpResult perform(const HttpRequest& request, std::string bodyBuffer);
};

HttpResult HttpClient::Impl::perform(const HttpRequest& request, std::string bodyBuffer) {
  std::unique_ptr<Handle> handle = take();
  if (!handle) {
    HttpResult failed;
    failed.error = "cannot create a curl handle";
    return failed;
  }
  HttpResult result;
  {
    // The inner scope ends the exchange before the handle returns to the pool, where another
    // thread may take it at once.
    HttpExchange exchange(settings, request, handle->easy);
    exchange.receiveInto(std::move(bodyBuffer));
    // Each pass of the empty loop is one hop. It ends when a hop cannot be prepared or hopEnded
    // asks for no further one; finish() then gives the outcome either way.
    if (exchange.begin())
      while (exchange.prepareHop() && exchange.hopEnded(curl_easy_perform(handle->easy))) {
      }
    result = exchange.finish();
  }
  giveBack(std::move(handle));
  return result;
}

HttpClient::HttpClient(Options options) : impl_(new Impl) {
  // Has to come before the share and any easy handle is created.
  initCurlOnce();
  HttpClientSettings& settings = impl_->settings;
  settings.options = options;
  settings.proxies = ProxySettings::fromEnvironment();
  settings.noProxyList = curlNoProxyList(settings.proxies);
  // libcurl does not read these itself.
  settings.caFile = environmentOr("SSL_CERT_FILE");
  settings.caDirectory = environmentOr("SSL_CERT_DIR");
  settings.userAgent = "nas-agent/" NAS_AGENT_VERSION;
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
  }
}

HttpClient::~HttpClient() {
  // Easy handles go before the share, which libcurl refuses to clean up while one is attached. The
  // Impl goes last because the lock callbacks use its mutexes.
  for (auto& handle : impl_->idle) curl_easy_cleanup(handle->easy);
  impl_->idle.clear();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
  delete impl_;
}

HttpResult HttpClient::perform(const HttpRequest& request) { return impl_->perform(request, {}); }

HttpResult HttpClient::perform(const HttpRequest& request, std::string bodyBuffer) {
  return impl_->perform(request, std::move(bodyBuffer));
}

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

void* HttpClient::newEasyHandle() { return impl_->newEasyHandle(); }

}  // namespace nas
