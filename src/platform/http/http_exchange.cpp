#include "platform/http/http_exchange.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/ascii.h"
#include "platform/certificates.h"
#include "platform/http/response_headers.h"
#include "platform/memory_advice.h"

namespace nas {
namespace {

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
struct Receiving {
  CURL* easy = nullptr;
  HttpResponse* response = nullptr;
  std::size_t maxBodyBytes = 0;
  bool keepBody = true;
  std::size_t droppedBytes = 0;  // of this response, when the body is not kept
  bool bodyTooLarge = false;
  bool claimRead = false;        // the announced length of this response
  std::size_t claimedBytes = 0;  // 0: none announced
  std::size_t mappedBytes = 0;   // of the body's memory, mapped ahead of its writes
};

// Called once per header line, for every response on the way: a status line
// starts a new one.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Receiving*>(user);
  const size_t length = size * count;
  if (readResponseHeaderLine(std::string_view(data, length), exchange->response->headers) ==
      ResponseHeaderLine::kStatus) {
    exchange->response->body.clear();
    exchange->droppedBytes = 0;
    exchange->claimRead = false;
    exchange->claimedBytes = 0;
  }
  return length;
}

// A large answer grows into fresh memory, mapped ahead of its writes a step
// at a time: a router list is tens of MiB, some 150 ms of page faults on a
// virtual machine when each 4 KiB page faults in as the bytes arrive. What is
// mapped follows the bytes that came, never the room reserved for them.
constexpr std::size_t kMappedAheadBytes = 2u << 20;

// Only bodies large enough to have a mapping of their own are mapped ahead.
bool mappedAhead(const std::string& body) { return body.capacity() >= (256u << 10); }

// Maps the body's memory up to a step beyond `end` (bytes it will hold).
void mapAhead(Receiving& exchange, std::size_t end) {
  const std::string& body = exchange.response->body;
  if (!mappedAhead(body) || end <= exchange.mappedBytes) return;
  const std::size_t upTo = std::min(body.capacity(), end + kMappedAheadBytes);
  populateForWriting(body.data() + exchange.mappedBytes, upTo - exchange.mappedBytes);
  exchange.mappedBytes = upTo;
}

// Moves the body to fresh memory that holds `capacity` bytes, its first
// `needed` mapped before what the body holds is copied over.
void moveToFreshMemory(Receiving& exchange, std::size_t capacity, std::size_t needed) {
  std::string& body = exchange.response->body;
  std::string fresh;
  fresh.reserve(capacity);
  if (fresh.capacity() >= 2 * kHugePageBytes) adviseHugePages(fresh.data(), fresh.capacity());
  body.swap(fresh);
  exchange.mappedBytes = 0;
  mapAhead(exchange, needed);
  body.append(fresh);
}

// What a peer's announced length may make the body reserve before its bytes
// have come: an honest small answer gets its memory in one go, a claim of
// 64 MiB followed by one byte costs no more than this.
constexpr std::size_t kClaimedBytesReservedAhead = 256u << 10;

// The capacity for a body that needs `needed` bytes: doubling as the bytes
// arrive (so memory follows what came, at most twice it), never beyond an
// announced length the bytes have not outgrown, nor beyond the cap.
std::size_t grownCapacity(std::size_t needed, std::size_t capacity, std::size_t claimed,
                          std::size_t most) {
  std::size_t next = std::max(needed, capacity > most / 2 ? most : 2 * capacity);
  if (claimed >= needed) next = std::min(next, claimed);
  return std::min(next, most);
}

// Counts decompressed bytes: CURLOPT_MAXFILESIZE only sees what came over the
// wire, so a small gzip answer could otherwise grow without bound here.
size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Receiving*>(user);
  const size_t length = size * count;
  std::string& body = exchange->response->body;
  const std::size_t most = exchange->maxBodyBytes;
  const std::size_t held = exchange->keepBody ? body.size() : exchange->droppedBytes;
  if (length > most - held) {
    exchange->bodyTooLarge = true;
    return 0;  // anything but `length` aborts the transfer
  }
  if (!exchange->keepBody) {
    exchange->droppedBytes += length;
    return length;
  }
  // The announced length (a gzip answer announces what comes over the wire:
  // it then grows from there).
  if (!exchange->claimRead) {
    exchange->claimRead = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0)
      exchange->claimedBytes = static_cast<std::uint64_t>(announced) >= most
                                   ? most
                                   : static_cast<std::size_t>(announced);
    const std::size_t claimed = exchange->claimedBytes;
    if (claimed > body.capacity())
      moveToFreshMemory(
          *exchange,
          std::min({claimed, std::max(body.size() + length, kClaimedBytesReservedAhead), most}),
          body.size() + length);
  }
  const std::size_t needed = body.size() + length;
  if (needed > body.capacity())
    moveToFreshMemory(*exchange,
                      grownCapacity(needed, body.capacity(), exchange->claimedBytes, most), needed);
  else
    mapAhead(*exchange, needed);
  body.append(data, length);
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
  for (const auto& header : request.headers) scrub(trimWhitespace(header.second));
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return std::string(trimWhitespace(text));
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

// Also gives the host as the parser wrote it, for choosing a proxy.
std::optional<Origin> originOf(const std::string& url, std::string* parsedHost) {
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
  *parsedHost = *host;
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

// The first certificate verification failure OpenSSL met on a connection
// (X509_V_ERR_...). libcurl reports most of them (CURLINFO_SSL_VERIFYRESULT),
// but a forged signature (a CA of the same name with another key, as a
// router makes anew after a reset) only as the first of OpenSSL's queued
// words, e.g. "error:06880006:asn1 encoding routines::EVP lib"; recorded
// here, it is told as what it is.
//
// Kept beside the connection's SSL_CTX (libcurl makes one per connection)
// and shared with the exchange that opened the connection: a later
// handshake on it (a renegotiation) writes into an outcome still alive.
struct VerifyOutcome {
  std::atomic<long> firstError{X509_V_OK};
};
using SharedVerifyOutcome = std::shared_ptr<VerifyOutcome>;

void freeVerifyOutcome(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SharedVerifyOutcome*>(slot);
}

int verifyOutcomeIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeVerifyOutcome);
  return index;
}

// OpenSSL's verify callback: passes OpenSSL's judgement through unchanged
// and notes the first failure of a verifying handshake.
int recordVerifyFailure(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk == 1) return preverifyOk;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr || (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return preverifyOk;
  if (auto* slot = static_cast<SharedVerifyOutcome*>(
          SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verifyOutcomeIndex()))) {
    long none = X509_V_OK;
    (*slot)->firstError.compare_exchange_strong(none, X509_STORE_CTX_get_error(store));
  }
  return preverifyOk;
}

// The key the peer showed, from the certificate information gathered for a
// pinned exchange: the first certificate is the peer's own.
std::string presentedPin(CURL* easy) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1)
    return std::string();
  for (const curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    static constexpr std::string_view kCert = "Cert:";
    const std::string_view line(item->data);
    if (!line.starts_with(kCert)) continue;
    if (std::optional<CertificateFacts> facts = certificateFactsFromPem(line.substr(kCert.size())))
      return facts->pin;
  }
  return std::string();
}

}  // namespace

struct HttpExchange::State {
  State(const HttpClientSettings& settings, const HttpRequest& request, CURL* easy)
      : settings(settings), request(request), easy(easy) {}

  // What the exchange judges the peer's certificate by (begin()).
  void setTrust(const HttpPeerTrust& trust);
  // The certificate refusal behind a failed hop, if that was the failure.
  std::optional<CertificateRefusal> refusal() const;
  // Has `context` (a connection's) note its verification failures for this
  // exchange.
  void noteVerifyOutcomeOf(SSL_CTX* context);
  // libcurl's CURLOPT_SSL_CTX_FUNCTION, for every connection the exchange
  // opens, after libcurl set the context up and before the handshake.
  static CURLcode onSslContext(CURL* easy, void* context, void* user);

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  }

  const HttpClientSettings& settings;
  const HttpRequest& request;
  CURL* easy;
  HttpResult result;
  Receiving receiving;
  CURLcode code = CURLE_OK;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // Of the connections this exchange opened (see VerifyOutcome); made with
  // the first.
  SharedVerifyOutcome verifyOutcome;
  std::unique_ptr<curl_slist, SlistFree> ownHeaders;  // the caller's with ours; none: ours alone
  const curl_slist* bareHeaders = nullptr;            // ours alone, for a hop to another origin
  bool post = false;
  bool bare = false;  // past a hop to another origin
  int redirects = 0;
  std::string url;
  std::optional<Origin> origin;  // of `url`
  std::string host;              // of `url`, as parsed
  std::string proxy;
  std::chrono::steady_clock::time_point started;
};

CURLcode HttpExchange::State::onSslContext(CURL*, void* context, void* user) {
  static_cast<State*>(user)->noteVerifyOutcomeOf(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

void HttpExchange::State::noteVerifyOutcomeOf(SSL_CTX* context) {
  if (!verifyOutcome) verifyOutcome = std::make_shared<VerifyOutcome>();
  auto* slot = new SharedVerifyOutcome(verifyOutcome);
  if (SSL_CTX_set_ex_data(context, verifyOutcomeIndex(), slot) != 1) {
    delete slot;
    return;
  }
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &recordVerifyFailure);
}

// How the peer's certificate is judged. Every option is set for every
// exchange: curl_easy_reset in finish() puts each back to libcurl's default,
// so nothing of one exchange's trust reaches the next on the same handle.
//
// libcurl compares these settings (pins, CA file and directory, whether
// chain and name are checked) before it takes up a kept connection or a
// cached TLS session (Curl_ssl_config_matches in 7.88), so an exchange of
// one trust never rides on a connection or session made under another.
void HttpExchange::State::setTrust(const HttpPeerTrust& trust) {
  State& s = *this;
  s.set(CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  s.set(CURLOPT_SSL_CTX_DATA, this);
  if (!trust.pinnedPublicKeys.empty()) {
    s.set(CURLOPT_PINNEDPUBLICKEY, trust.pinnedPublicKeys.c_str());
    // The key shown, for the line of a mismatch (CURLINFO_CERTINFO).
    s.set(CURLOPT_CERTINFO, 1L);
    // No resumed sessions: told to check neither chain nor name, libcurl
    // 7.88's OpenSSL backend lets a handshake that brought no certificate
    // pass before it looks at the pin (servercert(): "if(!strict) return
    // CURLE_OK"), and a resumed session shows the key of the handshake it
    // came from rather than the one the peer has now. Each new connection
    // is a full handshake whose certificate is checked against the pins;
    // kept connections still carry the exchanges after it.
    s.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (!trust.pinnedPublicKeys.empty() && trust.caFile.empty()) {
    // The pin is the whole judgement: a router's own certificate names no
    // address and chains to nothing.
    s.set(CURLOPT_SSL_VERIFYPEER, 0L);
    s.set(CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  s.set(CURLOPT_SSL_VERIFYPEER, 1L);
  s.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.caFile.empty()) {
    s.set(CURLOPT_CAINFO, trust.caFile.c_str());
    // Without this libcurl would still read its built-in directory
    // (/etc/ssl/certs on Debian): the system's roots would stay trusted.
    s.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // libcurl 7.88 would keep the store made from a CA file alone for the
    // handle's later connections, known by the file's name only: the
    // router's few CAs are read anew for each connection instead.
    s.set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    return;
  }
  if (!settings.caFile.empty()) s.set(CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.caDirectory.empty()) s.set(CURLOPT_CAPATH, settings.caDirectory.c_str());
}

std::optional<CertificateRefusal> HttpExchange::State::refusal() const {
  const State& s = *this;
  CertificateRefusal refusal;
  if (s.code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    refusal.reason = CertificateRefusalReason::kPinMismatch;
    refusal.presentedPin = presentedPin(s.easy);
  } else if (s.code == CURLE_PEER_FAILED_VERIFICATION || s.code == CURLE_SSL_CONNECT_ERROR) {
    // OpenSSL's own verdict on the chain, as the verify callback saw it
    // (CURLINFO_SSL_VERIFYRESULT leaves out what libcurl did not take for a
    // verification failure).
    const long verifyResult = s.verifyOutcome ? s.verifyOutcome->firstError.load() : X509_V_OK;
    if (verifyResult != X509_V_OK) {
      refusal.reason = reasonOfVerifyResult(verifyResult);
    } else if (s.code == CURLE_SSL_CONNECT_ERROR) {
      return std::nullopt;  // a handshake that failed for another reason
    } else if (std::strstr(s.errorBuffer, "subject name") != nullptr) {
      // libcurl checks the name itself, after a chain OpenSSL found good:
      // "SSL: no alternative certificate subject name matches target host
      // name '...'" or "SSL: certificate subject name '...' does not match
      // target host name '...'".
      refusal.reason = CertificateRefusalReason::kWrongName;
    } else {
      refusal.reason = CertificateRefusalReason::kOther;
    }
    if (s.code == CURLE_SSL_CONNECT_ERROR)  // libcurl's words are OpenSSL's first queued ones
      refusal.detail =
          std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verifyResult);
    else
      refusal.detail = s.errorBuffer[0] != '\0' ? s.errorBuffer : curl_easy_strerror(s.code);
  } else {
    return std::nullopt;
  }
  if (s.origin) {
    const unsigned long port = std::strtoul(s.origin->port.c_str(), nullptr, 10);
    refusal.peer = hostAndPort(s.host, static_cast<unsigned>(port));
  }
  return refusal;
}

HttpExchange::HttpExchange(const HttpClientSettings& settings, const HttpRequest& request,
                           CURL* easy)
    : state_(std::make_unique<State>(settings, request, easy)) {}

HttpExchange::~HttpExchange() = default;

CURL* HttpExchange::easy() const { return state_->easy; }

void HttpExchange::receiveInto(std::string buffer) {
  buffer.clear();
  state_->result.response.body = std::move(buffer);
}

bool HttpExchange::begin() {
  State& s = *state_;
  const HttpRequest& request = s.request;
  HttpResult& result = s.result;
  s.post = request.method == "POST";
  if (!s.post && request.method != "GET") {
    result.error = "unsupported request method";
    return false;
  }
  // One parse serves the check, the redirect rules and the proxy choice.
  s.url = request.url;
  s.origin = originOf(s.url, &s.host);
  if (!s.origin || (s.origin->scheme != "http" && s.origin->scheme != "https") ||
      s.origin->host.empty()) {
    result.error = "not an absolute http or https URL";
    return false;
  }
  // Over http the pins or the CA file would be quietly ignored.
  if (!request.trust.empty() && s.origin->scheme != "https") {
    result.error = "a request with pinned keys or a CA file of its own needs an https URL";
    return false;
  }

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
      return false;
    }
    // "Name;" is curl's way of sending a header with an empty value.
    headersBuilt =
        headersBuilt && addHeader(s.ownHeaders, value.empty() ? name + ";" : name + ": " + value);
  }
  // Ours alone are the same for every exchange, and a request that names no
  // header of its own sends only them (a check sends thousands).
  static const std::unique_ptr<curl_slist, SlistFree> kSuppressionsAlone = [&] {
    std::unique_ptr<curl_slist, SlistFree> list;
    if (!addSuppressions(list, {})) list.reset();
    return list;
  }();
  s.bareHeaders = kSuppressionsAlone.get();
  if (!request.headers.empty())
    headersBuilt = headersBuilt && addSuppressions(s.ownHeaders, request.headers);
  if (!headersBuilt || s.bareHeaders == nullptr) {
    result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return false;
  }

  s.receiving.easy = s.easy;
  s.receiving.response = &result.response;
  s.receiving.maxBodyBytes = s.settings.options.maxBodyBytes;
  s.receiving.keepBody = request.keepBody;

  const HttpClientSettings& settings = s.settings;
  s.set(CURLOPT_ERRORBUFFER, s.errorBuffer);
  s.set(CURLOPT_NOSIGNAL, 1L);
  s.set(CURLOPT_PROTOCOLS_STR, "http,https");
  s.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  s.setTrust(request.trust);
  // Redirects are followed hop by hop, where each can be judged before
  // anything is sent to where it points.
  s.set(CURLOPT_FOLLOWLOCATION, 0L);
  s.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  s.set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
  s.set(CURLOPT_USERAGENT, settings.userAgent.c_str());
  s.set(CURLOPT_NOPROXY, settings.noProxyList.c_str());
  s.set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  s.set(CURLOPT_HEADERDATA, &s.receiving);
  s.set(CURLOPT_WRITEFUNCTION, &onBodyBytes);
  s.set(CURLOPT_WRITEDATA, &s.receiving);

  s.started = std::chrono::steady_clock::now();
  return s.code == CURLE_OK;
}

bool HttpExchange::prepareHop() {
  State& s = *state_;
  if (s.code != CURLE_OK || !s.result.error.empty()) return false;
  const HttpClient::Options& options = s.settings.options;
  long timeoutMs = 0;
  if (options.totalTimeout.count() > 0) {
    auto left = options.totalTimeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - s.started);
    if (left.count() <= 0) {
      s.result.error = "time limit of " + std::to_string(options.totalTimeout.count()) +
                       " ms reached while following redirects";
      return false;
    }
    timeoutMs = static_cast<long>(left.count());
  }
  s.proxy = proxyForHost(s.settings.proxies, s.origin->scheme, s.host);
  s.errorBuffer[0] = '\0';
  s.set(CURLOPT_URL, s.url.c_str());
  s.set(CURLOPT_TIMEOUT_MS, timeoutMs);
  // An empty proxy means direct and also keeps libcurl off the environment.
  s.set(CURLOPT_PROXY, s.proxy.c_str());
  // libcurl only reads the list.
  curl_slist* headers =
      const_cast<curl_slist*>(s.bare || !s.ownHeaders ? s.bareHeaders : s.ownHeaders.get());
  s.set(CURLOPT_HTTPHEADER, headers);
  if (s.request.connectOnly) s.set(CURLOPT_CONNECT_ONLY, 1L);
  if (s.post) {
    // Never a null pointer: curl would then read the body from stdin.
    const std::string_view body = s.bare ? std::string_view("") : std::string_view(s.request.body);
    s.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    s.set(CURLOPT_POSTFIELDS, body.data());
  } else {
    s.set(CURLOPT_HTTPGET, 1L);
  }
  return s.code == CURLE_OK;
}

bool HttpExchange::hopEnded(CURLcode code) {
  State& s = *state_;
  HttpResult& result = s.result;
  s.code = code;
  if (code != CURLE_OK) return false;

  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &result.response.status);
  char* location = nullptr;
  if (!isRedirect(result.response.status) ||
      curl_easy_getinfo(s.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    result.ok = true;
    return false;
  }
  const std::string next(location);
  if (s.redirects == kMaxRedirects) {
    result.error = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
    return false;
  }
  std::string nextHost;
  std::optional<Origin> nextOrigin = originOf(next, &nextHost);
  if (!s.origin || !nextOrigin || (nextOrigin->scheme != "http" && nextOrigin->scheme != "https")) {
    result.error = "redirect to a URL that is not http or https refused";
    return false;
  }
  if (s.origin->scheme == "https" && nextOrigin->scheme == "http") {
    result.error = "redirect from https to http refused: " + describeTarget(next);
    return false;
  }
  if (*nextOrigin != *s.origin) {
    if (!s.request.followRedirectsToOtherOrigins) {
      result.error = "redirect to another origin refused: " + describeTarget(next);
      return false;
    }
    s.bare = true;
  }
  const long status = result.response.status;
  if (status == 303 || ((status == 301 || status == 302) && s.post)) s.post = false;
  s.url = next;
  s.origin = nextOrigin;
  s.host = std::move(nextHost);
  ++s.redirects;
  return true;
}

HttpResult HttpExchange::finish() {
  State& s = *state_;
  HttpResult& result = s.result;
  if (!result.ok) {
    if (s.receiving.bodyTooLarge) {
      result.error =
          "answer body larger than " + std::to_string(s.settings.options.maxBodyBytes) + " bytes";
    } else if (result.error.empty() && (result.certificateRefusal = s.refusal())) {
      result.error = certificateRefusalText(*result.certificateRefusal);
    } else if (result.error.empty()) {
      result.error = s.errorBuffer[0] != '\0' ? s.errorBuffer : curl_easy_strerror(s.code);
    }
    result.error = safeErrorText(std::move(result.error), s.request);
    if (result.error.empty()) result.error = curl_easy_strerror(s.code);
    result.response = HttpResponse();
  }
  // An idle handle must not point at this exchange's header lists, body or
  // callbacks' state; its live connections, DNS answers and TLS sessions stay.
  curl_easy_reset(s.easy);
  return std::move(result);
}

}  // namespace nas
