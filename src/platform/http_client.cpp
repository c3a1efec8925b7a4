#include "platform/http_client.h"

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/ascii.h"
#include "platform/proxy_settings.h"

namespace nas {
namespace {

void initCurlOnce() {
  // curl_global_init is not thread-safe itself; every client calls it through here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool namesHeader(const HttpHeaders& headers, std::string_view wanted) {
  return std::any_of(headers.begin(), headers.end(), [wanted](const auto& header) {
    return equalsIgnoringAsciiCase(header.first, wanted);
  });
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one exchange, seen by the header and write callbacks.
struct Exchange {
  CURL* easy = nullptr;
  HttpResponse* response = nullptr;
  std::size_t maxBodyBytes = 0;
  bool bodyTooLarge = false;
  bool bodyReserved = false;
};

// Called once per header line, for every response on the way (redirects,
// 100-continue, a proxy's CONNECT answer): a status line starts a new one.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpHeaders& headers = exchange->response->headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();
    exchange->response->body.clear();
    exchange->bodyReserved = false;
  } else if (line.empty()) {
    // end of this response's headers
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // obsolete line folding: the line continues the previous value
    std::string_view more = trimmed(line);
    if (!more.empty()) {
      if (!headers.back().second.empty()) headers.back().second += ' ';
      headers.back().second.append(more);
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trimmed(line.substr(colon + 1))));
  }
  return length;
}

// A large answer lands in fresh memory, and on a virtual machine each 4 KiB
// page touched for the first time costs tens of microseconds: some 150 ms
// for a router list of 32 MiB. Where the system offers huge pages on request,
// asking for them cuts that to a few milliseconds. Only a hint.
void adviseHugePages(std::string& body) {
  constexpr std::uintptr_t kHugePage = 2u << 20;
  if (body.capacity() < 2 * kHugePage) return;
  std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(body.data());
  std::uintptr_t end = begin + body.capacity();
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Counts decompressed bytes: CURLOPT_MAXFILESIZE only sees what came over the
// wire, so a small gzip answer could otherwise grow without bound here.
size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string& body = exchange->response->body;
  if (length > exchange->maxBodyBytes - body.size()) {
    exchange->bodyTooLarge = true;
    return 0;  // anything but `length` aborts the transfer
  }
  if (!exchange->bodyReserved) {
    exchange->bodyReserved = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0)
      body.reserve(std::min(static_cast<std::size_t>(announced), exchange->maxBodyBytes));
    adviseHugePages(body);
  }
  const std::size_t capacity = body.capacity();
  body.append(data, length);
  if (body.capacity() != capacity) adviseHugePages(body);  // grown: a new buffer
  return length;
}

// libcurl's texts name hosts and ports but not queries or header values; the
// request's own secrets are taken out all the same, so no future message can
// carry them into a log.
std::string safeErrorText(std::string text, const HttpRequest& request) {
  auto scrub = [&text](std::string_view secret) {
    if (secret.size() < 4) return;  // too short to be a secret, too common to remove
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "...");
  };
  if (std::size_t question = request.url.find('?'); question != std::string::npos) {
    std::string_view query(request.url);
    query.remove_prefix(question + 1);
    if (std::size_t hash = query.find('#'); hash != std::string_view::npos)
      query = query.substr(0, hash);
    scrub(query);
  }
  for (const auto& header : request.headers) scrub(trimmed(header.second));
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return std::string(trimmed(text));
}

constexpr int kMaxRedirects = 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a URL leads: the part of it that decides who receives a request.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when the URL names none
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&parsed](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
      return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
  std::optional<std::string> host = part(CURLUPART_HOST, 0);
  std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lowerAscii(*scheme), lowerAscii(*host), *port};
}

// A redirect target for a message: scheme, host, port and path; the query,
// fragment and any user or password are left out, since a peer may put
// secrets there.
std::string describeTarget(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "an unreadable URL";
  for (CURLUPart secret :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(parsed.get(), secret, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &text, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      text == nullptr)
    return "an unreadable URL";
  std::string described(text);
  curl_free(text);
  for (char& c : described)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return described;
}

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
  curl_free(scheme);
  curl_free(host);
  return valid;
}

struct HttpClient::Impl {
  // One pooled easy handle; it keeps its own connection cache, which libcurl
  // does not allow to be shared between threads.
  struct Handle {
    CURL* easy = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
  };

  Options options;
  ProxySettings proxies;
  std::string noProxyList;
  std::string caFile;
  std::string caDirectory;
  std::string userAgent = "nas-agent/" NAS_AGENT_VERSION;

  // DNS answers and TLS sessions only.
  CURLSH* share = nullptr;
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
      if (!idle.empty()) {
        std::unique_ptr<Handle> handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    handle->easy = curl_easy_init();
    if (handle->easy == nullptr) return nullptr;
    // curl_easy_reset keeps the share, so it is attached once.
    if (share != nullptr) curl_easy_setopt(handle->easy, CURLOPT_SHARE, share);
    return handle;
  }

  void giveBack(std::unique_ptr<Handle> handle) {
    std::lock_guard<std::mutex> lock(poolMutex);
    idle.push_back(std::move(handle));
  }

  HttpResult perform(const HttpRequest& request);
};

HttpResult HttpClient::Impl::perform(const HttpRequest& request) {
  HttpResult result;
  bool post = request.method == "POST";
  if (!post && request.method != "GET") {
    result.error = "unsupported request method";
    return result;
  }
  if (!isValidHttpUrl(request.url)) {
    result.error = "not an absolute http or https URL";
    return result;
  }

  // Two header lists: the caller's with ours, and ours alone for a hop to
  // another origin.
  std::unique_ptr<curl_slist, SlistFree> ownHeaders;
  std::unique_ptr<curl_slist, SlistFree> bareHeaders;
  auto addHeader = [](std::unique_ptr<curl_slist, SlistFree>& list, const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return false;
    (void)list.release();
    list.reset(longer);
    return true;
  };
  // The peers do not expect "Expect: 100-continue", which curl adds to large
  // bodies; curl's own "Accept: */*" and form Content-Type would be headers
  // the caller did not name.
  auto addSuppressions = [&addHeader](std::unique_ptr<curl_slist, SlistFree>& list,
                                      const HttpHeaders& named) {
    bool added = addHeader(list, "Expect:");
    if (!namesHeader(named, "Accept")) added = added && addHeader(list, "Accept:");
    if (!namesHeader(named, "Content-Type")) added = added && addHeader(list, "Content-Type:");
    return added;
  };
  bool headersBuilt = true;
  for (const auto& [name, value] : request.headers) {
    // A line break in a header would let a value write headers of its own.
    if (name.empty() || hasLineBreakOrNul(name) || name.find(':') != std::string::npos ||
        hasLineBreakOrNul(value)) {
      result.error = "invalid request header";
      return result;
    }
    // "Name;" is curl's way of sending a header with an empty value.
    headersBuilt =
        headersBuilt && addHeader(ownHeaders, value.empty() ? name + ";" : name + ": " + value);
  }
  headersBuilt = headersBuilt && addSuppressions(ownHeaders, request.headers) &&
                 addSuppressions(bareHeaders, {});
  if (!headersBuilt) {
    result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return result;
  }

  std::unique_ptr<Handle> handle = take();
  if (!handle) {
    result.error = "cannot create a curl handle";
    return result;
  }
  CURL* easy = handle->easy;

  Exchange exchange;
  exchange.easy = easy;
  exchange.response = &result.response;
  exchange.maxBodyBytes = options.maxBodyBytes;

  CURLcode code = CURLE_OK;
  auto set = [&code, easy](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, handle->errorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
  if (!caDirectory.empty()) set(CURLOPT_CAPATH, caDirectory.c_str());
  // Redirects are followed below, hop by hop, where each can be judged
  // before anything is sent to where it points.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_NOPROXY, noProxyList.c_str());
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &onBodyBytes);
  set(CURLOPT_WRITEDATA, &exchange);

  const auto started = std::chrono::steady_clock::now();
  std::string url = request.url;
  std::optional<Origin> origin = originOf(url);
  bool bare = false;  // past a hop to another origin
  std::string proxy;
  for (int redirects = 0; code == CURLE_OK; ++redirects) {
    long timeoutMs = 0;
    if (options.totalTimeout.count() > 0) {
      auto left = options.totalTimeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        result.error = "time limit of " + std::to_string(options.totalTimeout.count()) +
                       " ms reached while following redirects";
        break;
      }
      timeoutMs = static_cast<long>(left.count());
    }
    proxy = proxyFor(proxies, url);
    handle->errorBuffer[0] = '\0';
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_TIMEOUT_MS, timeoutMs);
    // An empty proxy means direct and also keeps libcurl off the environment.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_HTTPHEADER, bare ? bareHeaders.get() : ownHeaders.get());
    if (post) {
      // Never a null pointer: curl would then read the body from stdin.
      const std::string_view body = bare ? std::string_view("") : std::string_view(request.body);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (code != CURLE_OK) break;
    code = curl_easy_perform(easy);
    if (code != CURLE_OK) break;

    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.response.status);
    char* location = nullptr;
    if (!isRedirect(result.response.status) ||
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      result.ok = true;
      break;
    }
    const std::string next(location);
    if (redirects == kMaxRedirects) {
      result.error = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
      break;
    }
    std::optional<Origin> nextOrigin = originOf(next);
    if (!origin || !nextOrigin || (nextOrigin->scheme != "http" && nextOrigin->scheme != "https")) {
      result.error = "redirect to a URL that is not http or https refused";
      break;
    }
    if (origin->scheme == "https" && nextOrigin->scheme == "http") {
      result.error = "redirect from https to http refused: " + describeTarget(next);
      break;
    }
    if (*nextOrigin != *origin) {
      if (!request.followRedirectsToOtherOrigins) {
        result.error = "redirect to another origin refused: " + describeTarget(next);
        break;
      }
      bare = true;
    }
    const long status = result.response.status;
    if (status == 303 || ((status == 301 || status == 302) && post)) post = false;
    url = next;
    origin = nextOrigin;
  }

  if (!result.ok) {
    if (exchange.bodyTooLarge) {
      result.error = "answer body larger than " + std::to_string(options.maxBodyBytes) + " bytes";
    } else if (result.error.empty()) {
      result.error =
          handle->errorBuffer[0] != '\0' ? handle->errorBuffer : curl_easy_strerror(code);
    }
    result.error = safeErrorText(std::move(result.error), request);
    if (result.error.empty()) result.error = curl_easy_strerror(code);
    result.response = HttpResponse();
  }

  // An idle handle must not point at this call's header lists, body or callbacks' state;
  // its live connections, DNS answers and TLS sessions stay.
  curl_easy_reset(easy);
  giveBack(std::move(handle));
  return result;
}

HttpClient::HttpClient(Options options) : impl_(new Impl) {
  initCurlOnce();
  impl_->options = options;
  impl_->proxies = ProxySettings::fromEnvironment();
  impl_->noProxyList = curlNoProxyList(impl_->proxies);
  // libcurl does not read these itself.
  impl_->caFile = environment("SSL_CERT_FILE");
  impl_->caDirectory = environment("SSL_CERT_DIR");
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
  for (auto& handle : impl_->idle) curl_easy_cleanup(handle->easy);
  impl_->idle.clear();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
  delete impl_;
}

HttpResult HttpClient::perform(const HttpRequest& request) { return impl_->perform(request); }

}  // namespace nas
