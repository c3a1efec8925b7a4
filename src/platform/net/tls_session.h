// A TLS client session (OpenSSL) over a connected non-blocking socket, for
// the broker connection: TLS 1.2 or later, the certificate chain verified
// against SSL_CERT_FILE / SSL_CERT_DIR (else the system's roots), the host
// name (or IP address) verified, and SNI sent for a host name. A handshake
// may also verify nothing, only to see the certificate a peer shows
// (nas-agent --print-pin); no data goes over such a session.
//
// Threads: one reader and any number of writers may use a session at once.
// OpenSSL's SSL object takes no two calls at a time, so every call into it
// happens under the session's own mutex, and the waits for the socket
// (poll, bounded by the caller's deadline and cancel signal) happen outside
// it: a reader waiting for the broker never holds up a writer. The socket's
// own I/O goes through send(MSG_NOSIGNAL), so a broken connection is an error
// text, never SIGPIPE.
//
// The session does not own the descriptor; whoever owns it keeps it open for
// as long as the session is used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/certificate_refusal.h"
#include "platform/net/socket_io.h"

namespace nas {

class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Sends all of `data`. Nothing on success, else the error text
  // (kTimedOutError, kCancelledError or the failure).
  [[nodiscard]] ErrorText sendAll(std::string_view data, Deadline deadline,
                                  const CancelSignal* cancel);

  // Appends what arrived (at least one byte) to `buffer`; kEofError when the
  // peer closed the connection.
  [[nodiscard]] ErrorText receiveSome(std::string& buffer, Deadline deadline,
                                      const CancelSignal* cancel);

  // The certificate the peer showed (DER); empty when it showed none.
  std::string peerCertificateDer() const;

  // Ends the session politely: sends close_notify, then reads (and drops)
  // what still comes until the peer closes too, or until `deadline`. A
  // peer that was still writing (TLS 1.3 session tickets right after the
  // handshake) thus never writes into a connection already gone.
  void closeNotify(Deadline deadline);

  // Made by tlsHandshake() only (Impl is known there alone).
  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct TlsHandshakeResult {
  std::unique_ptr<TlsSession> session;  // set on success
  // On failure, e.g. "certificate of broker.example refused: expired
  // (certificate has expired)" (certificateRefusalText) or "handshake with
  // broker.example failed: i/o timeout".
  std::string error;
  // Set when the failure was the certificate being refused; its peer is
  // `host`.
  std::optional<CertificateRefusal> refusal;
};

enum class TlsVerification {
  kChainAndName,  // against the trusted roots and `host`
  kNone,          // nothing: only for looking at the certificate shown
};

// The client handshake on `fd` (connected to `host`, non-blocking), within
// `deadline`.
[[nodiscard]] TlsHandshakeResult tlsHandshake(
    int fd, const std::string& host, Deadline deadline, const CancelSignal* cancel,
    TlsVerification verification = TlsVerification::kChainAndName);

}  // namespace nas
