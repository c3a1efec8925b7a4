// The certificate a TLS peer shows: a TCP connection and a handshake that
// verifies nothing, then the connection is closed. No request is sent and
// nothing of the caller's goes over it; for an operator to see which key to
// pin (nas-agent --print-pin).
//
// Free function; safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/certificates.h"

namespace nas {

struct ShownCertificate {
  std::optional<CertificateFacts> facts;  // set on success
  // On failure, e.g. "connect 127.0.0.1:443: Connection refused" or
  // "handshake with 127.0.0.1 failed: wrong version number".
  std::string error;
};

// Connects to `host`:`port` (directly, no proxy), within `limit` for the
// connection and the handshake together; the server name goes out as SNI
// for a host name.
ShownCertificate fetchShownCertificate(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit);

}  // namespace nas
