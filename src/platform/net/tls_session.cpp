/*
 * Runs a TLS client over a non-blocking descriptor that it does not close. tlsHandshake builds the
 * context, the SSL object and a custom BIO, sets the name checks, and then drives SSL_connect;
 * only on success does the state pass to a TlsSession. Handshake, send and receive share one
 * pattern: try the SSL call, let wanted() turn its result into a poll event or an error, wait, try
 * again. Once a session exists, its mutex covers the SSL calls but not the waits.
 */
#include "platform/net/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

namespace nas {
namespace {

// --- a socket BIO that never raises SIGPIPE ---
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has reset; this one uses send(MSG_NOSIGNAL) and tells
// OpenSSL to retry when the non-blocking socket has no room or no data.

int descriptorOf(BIO* bio) {
  // The descriptor itself is stored in the BIO's data pointer, cast through intptr_t by
  // tlsHandshake; there is no object behind it to free.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int size) {
  // A retry flag left from an earlier call would make a hard failure look like a socket that is
  // merely not ready, and the caller would go on waiting.
  BIO_clear_retry_flags(bio);
  ssize_t sent =
      ::send(descriptorOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  // A return of 0, the peer's end of stream, sets no retry flag. With errno still 0, wanted() then
  // reports it as kEofError.
  ssize_t got = ::recv(descriptorOf(bio), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

int bioPuts(BIO* bio, const char* text) {
  return bioWrite(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

// Nothing is buffered here, so a flush has nothing to do, but it must answer 1: OpenSSL flushes
// during the handshake and would not get on if told 0.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Made once, kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nas socket");
    BIO_meth_set_write(made, bioWrite);
    BIO_meth_set_read(made, bioRead);
    BIO_meth_set_puts(made, bioPuts);
    BIO_meth_set_ctrl(made, bioControl);
    BIO_meth_set_create(made, bioCreate);
    return made;
  }();
  return method;
}

// OpenSSL's reason for the last failure on this thread, or `fallback`.
std::string openSslError(const std::string& fallback) {
  // The code is taken before the queue is cleared, so that this failure cannot be blamed on a
  // later call. The reason text is a static string and outlives the clearing.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

bool isIpLiteral(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

struct TlsSession::Impl {
  // Also runs when the handshake fails halfway, hence the null checks. SSL_free releases the BIO
  // as well; the descriptor stays open for its owner.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
  }
  int fd = -1;
  std::mutex mutex;  // every call into `ssl`
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
};

namespace {

// What one SSL call that returned `result` wants before it can be repeated:
// POLLIN / POLLOUT, or 0 with `error` set when the session failed.
short wanted(SSL* ssl, int result, int savedErrno, std::string& error) {
  // SSL_get_error also looks at this thread's error queue, so callers clear the queue before the
  // SSL call and come here right after it, on the same thread.
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    case SSL_ERROR_ZERO_RETURN:
      error = kEofError;
      return 0;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // errno was set to 0 before the call, so 0 here means that no system call failed and the
      // stream simply ended.
      error = savedErrno != 0 ? errnoText(savedErrno) : std::string(kEofError);
      return 0;
    default:
      error = openSslError("tls failure");
      return 0;
  }
}

}  // namespace

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete an Impl only where its type is complete.
TlsSession::~TlsSession() = default;

ErrorText TlsSession::sendAll(std::string_view data, Deadline deadline,
                              const CancelSignal* cancel) {
  Impl& impl = *impl_;
  // Empty data succeeds without touching OpenSSL. The deadline and the cancel signal are looked at
  // only when a write has to wait.
  while (!data.empty()) {
    short events = 0;
    std::string error;
    {
      std::lock_guard lock(impl.mutex);
      ERR_clear_error();
      errno = 0;
      int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
      int written = SSL_write(impl.ssl, data.data(), size);
      if (written > 0) {
        // Partial writes are enabled, so one call sends at most one record of 16384 bytes: 40000
        // bytes go as 16384, 16384 and 7232. The lock is released between them, which lets the
        // reader in.
        data.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      // `data` is left as it was, so the next SSL_write offers the same bytes again, as OpenSSL
      // requires of a retry.
      events = wanted(impl.ssl, written, errno, error);
    }
    if (events == 0) return error;
    if (events == POLLIN) {
      // A write that waits for the peer (a renegotiation): the reader may
      // take the bytes first, so look again soon rather than wait on them.
      Deadline soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      if (deadline && *deadline < *soon) soon = deadline;
      auto waited = waitReady(impl.fd, POLLIN, soon, cancel);
      // With 20 ms left, `soon` is the deadline itself and its timeout is returned. With 200 ms
      // left or no deadline, the 50 ms timeout only leads to another try; a cancel or a socket
      // error ends the call either way.
      if (waited && (*waited != kTimedOutError || soon == deadline)) return waited;
      continue;
    }
    if (auto waited = waitReady(impl.fd, events, deadline, cancel)) return waited;
  }
  return std::nullopt;
}

ErrorText TlsSession::receiveSome(std::string& buffer, Deadline deadline,
                                  const CancelSignal* cancel) {
  Impl& impl = *impl_;
  char chunk[16384];
  for (;;) {
    short events = 0;
    std::string error;
    {
      std::lock_guard lock(impl.mutex);
      ERR_clear_error();
      errno = 0;
      // Reading comes before waiting because OpenSSL may already hold decrypted bytes, for which
      // poll on the socket would never wake.
      int got = SSL_read(impl.ssl, chunk, sizeof chunk);
      if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        return std::nullopt;
      }
      events = wanted(impl.ssl, got, errno, error);
    }
    if (events == 0) return error;
    if (auto waited = waitReady(impl.fd, events, deadline, cancel)) return waited;
  }
}

std::string TlsSession::peerCertificateDer() const {
  std::lock_guard lock(impl_->mutex);
  // A borrowed pointer, not to be freed; it belongs to the session.
  X509* cert = SSL_get0_peer_certificate(impl_->ssl);
  const int length = cert != nullptr ? i2d_X509(cert, nullptr) : 0;
  if (length <= 0) return std::string();
  std::string der(static_cast<std::size_t>(length), '\0');
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and not the
  // string's own. The first call, with null, only measured the length.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != length) return std::string();
  return der;
}

void TlsSession::closeNotify(Deadline deadline) {
  {
    std::lock_guard lock(impl_->mutex);
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
  }
  // The lock must be released by now, since receiveSome takes the same mutex. Any error text ends
  // the loop, be it end of stream, timeout or failure, and clearing after each read keeps the
  // string small.
  std::string dropped;
  while (!receiveSome(dropped, deadline, nullptr)) dropped.clear();
}

TlsHandshakeResult tlsHandshake(int fd, const std::string& host, Deadline deadline,
                                const CancelSignal* cancel, TlsVerification verification) {
  const bool verify = verification == TlsVerification::kChainAndName;
  TlsHandshakeResult result;
  auto failed = [&](const std::string& why) {
    result.error = "handshake with " + host + " failed: " + why;
    return std::move(result);
  };
  auto impl = std::make_unique<TlsSession::Impl>();
  impl->fd = fd;
  ERR_clear_error();
  impl->context = SSL_CTX_new(TLS_client_method());
  if (!impl->context) return failed(openSslError("no TLS context"));
  SSL_CTX_set_min_proto_version(impl->context, TLS1_2_VERSION);
  // The peer's closing without close_notify is an end like any other: MQTT
  // frames its packets itself.
  SSL_CTX_set_options(impl->context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(impl->context,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(impl->context, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's bundle.
  if (verify && SSL_CTX_set_default_verify_paths(impl->context) != 1)
    return failed(openSslError("cannot load the trusted roots"));

  impl->ssl = SSL_new(impl->context);
  if (!impl->ssl) return failed(openSslError("no TLS session"));
  // These checks must be set before SSL_connect, because OpenSSL applies them while verifying the
  // chain; a wrong name then shows up in the verify result. The flag accepts "*.example.com" but
  // not "w*.example.com".
  X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool literal = isIpLiteral(host);
  if (verify && (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1
                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1))
    return failed("unusable host name");
  // Server names only: an address is no name to indicate.
  if (!literal && SSL_set_tlsext_host_name(impl->ssl, host.c_str()) != 1)
    return failed(openSslError("unusable host name"));
  BIO* bio = BIO_new(socketMethod());
  if (!bio) return failed(openSslError("no TLS transport"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  // The SSL object now owns the BIO, which serves both directions and is released once.
  SSL_set_bio(impl->ssl, bio, bio);

  for (;;) {
    ERR_clear_error();
    errno = 0;
    int done = SSL_connect(impl->ssl);
    if (done == 1) break;
    // Asked before wanted(), which would report a refused certificate as a general TLS failure.
    // The result stays X509_V_OK until a check fails, so a handshake that is merely waiting passes
    // on.
    long verified = SSL_get_verify_result(impl->ssl);
    if (verify && verified != X509_V_OK) {
      ERR_clear_error();
      result.refusal = CertificateRefusal{
          reasonOfVerifyResult(verified), host, X509_verify_cert_error_string(verified), {}};
      result.error = certificateRefusalText(*result.refusal);
      return result;
    }
    std::string error;
    short events = wanted(impl->ssl, done, errno, error);
    if (events == 0) return failed(error);
    if (auto waited = waitReady(fd, events, deadline, cancel)) return failed(*waited);
  }
  result.session = std::make_unique<TlsSession>(std::move(impl));
  return result;
}

}  // namespace nas
