#include "platform/net/shown_certificate.h"

#include <algorithm>

#include "platform/net/tcp_connect.h"
#include "platform/net/tls_session.h"

namespace nas {

ShownCertificate fetchShownCertificate(const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit) {
  ShownCertificate shown;
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  TcpConnectResult tcp = tcpConnect(host, port, deadline, nullptr);
  if (!tcp.socket.valid()) {
    shown.error = tcp.error;
    return shown;
  }
  TlsHandshakeResult tls =
      tlsHandshake(tcp.socket.fd(), host, deadline, nullptr, TlsVerification::kNone);
  if (!tls.session) {
    shown.error = tls.error;
    return shown;
  }
  const std::string der = tls.session->peerCertificateDer();
  tls.session->closeNotify(
      std::min<Deadline>(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  if (der.empty()) {
    shown.error = "handshake with " + host + " showed no certificate";
    return shown;
  }
  shown.facts = certificateFactsFromDer(der);
  if (!shown.facts) shown.error = "the certificate of " + host + " cannot be read";
  return shown;
}

}  // namespace nas
