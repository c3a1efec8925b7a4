// One connection attempt of the MQTT client: open the TCP connection
// within the connect limit (directly, or through the SOCKS5 proxy: the
// proxy's TCP connect and the SOCKS exchange share the limit; with TLS the
// handshake shares it too), send CONNECT at a given protocol level and wait
// for the CONNACK.
//
// Free function; safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/certificate_refusal.h"
#include "platform/net/socket_io.h"
#include "platform/net/transport.h"

namespace nas::mqtt {

struct HandshakeSettings {
  std::string host;
  std::uint16_t port = 1883;
  std::string socksProxy;  // URL, empty for a direct connection
  bool tls = false;        // TLS over the connection (after any SOCKS5 step)
  std::string clientId;
  std::string username;
  std::string password;
  bool cleanSession = true;
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds connectLimit{30};
  std::chrono::seconds ackLimit{30};
};

struct HandshakeResult {
  Transport transport;  // valid when the broker accepted the connection
  // Bytes that arrived after the CONNACK: the start of the session.
  std::string pendingInput;
  // When the CONNECT started out: the keep-alive counts from there.
  std::chrono::steady_clock::time_point connectSentAt;
  // False when not even the TCP connection (or the SOCKS tunnel, or the TLS
  // session) could be opened: then a second attempt at another level is
  // pointless.
  bool opened = false;
  // On failure: the CONNACK refusal in words, or "network Error : ...".
  std::string error;
  // Set when the broker's certificate was refused (the peer "host:port").
  std::optional<CertificateRefusal> certificateRefusal;
};

[[nodiscard]] HandshakeResult handshake(const HandshakeSettings& settings, int protocolLevel,
                                        const CancelSignal* cancel);

}  // namespace nas::mqtt
