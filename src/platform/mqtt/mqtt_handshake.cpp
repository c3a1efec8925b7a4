/*
 * Brings an MQTT connection up in stages: TCP or a SOCKS5 tunnel, optional TLS, then CONNECT and
 * the wait for the CONNACK. The socket stays in a local until the stages before MQTT succeed, then
 * moves into the result's transport and `opened` turns true. Failures before that point return
 * with `opened` false; later ones go through `fail`, which closes the transport first. On success
 * the transport stays open and surplus input is handed over with it.
 */
#include "platform/mqtt/mqtt_handshake.h"

#include <algorithm>

#include "platform/mqtt/mqtt_packets.h"
#include "platform/net/socks5.h"
#include "platform/net/tcp_connect.h"
#include "platform/net/tls_session.h"

namespace nas::mqtt {
namespace {

std::string networkError(std::string_view cause) { return "network Error : " + std::string(cause); }

}  // namespace

HandshakeResult handshake(const HandshakeSettings& settings, int protocolLevel,
                          const CancelSignal* cancel) {
  using Clock = std::chrono::steady_clock;
  HandshakeResult result;
  Socket socket;
  Deadline openDeadline = Clock::now() + settings.connectLimit;

  if (settings.socksProxy.empty()) {
    TcpConnectResult tcp = tcpConnect(settings.host, settings.port, openDeadline, cancel);
    if (!tcp.socket.valid()) {
      result.error = networkError(tcp.error);
      return result;
    }
    socket = std::move(tcp.socket);
  } else {
    std::optional<SocksProxy> proxy = parseSocksProxyUrl(settings.socksProxy);
    if (!proxy) {
      result.error = networkError("socks connect failed: unusable proxy URL");
      return result;
    }
    // The tunnel stands for the direct TCP connect, and gets its limit.
    Deadline deadline = openDeadline;
    TcpConnectResult tcp = tcpConnect(proxy->host, proxy->port, deadline, cancel);
    if (!tcp.socket.valid()) {
      result.error = networkError("socks connect failed: " + tcp.error);
      return result;
    }
    if (auto error = socks5Connect(tcp.socket.fd(), *proxy, settings.host, settings.port, deadline,
                                   cancel)) {
      result.error = networkError(*error);
      return result;
    }
    socket = std::move(tcp.socket);
  }
  if (settings.tls) {
    TlsHandshakeResult tls = tlsHandshake(socket.fd(), settings.host, openDeadline, cancel);
    if (!tls.session) {
      if (tls.refusal) {
        // The peer is filled in before the text is built from the refusal, and the refusal is
        // moved into the result last, because the text still reads it.
        tls.refusal->peer = hostAndPort(settings.host, settings.port);
        result.error = networkError("tls: " + certificateRefusalText(*tls.refusal, "the broker"));
        result.certificateRefusal = std::move(tls.refusal);
      } else {
        result.error = networkError("tls: " + tls.error);
      }
      return result;
    }
    result.transport = Transport(std::move(socket), std::move(tls.session));
  } else {
    result.transport = Transport(std::move(socket));
  }
  result.opened = true;

  // Moves the whole result out, so its return value must be returned at once; `opened` stays true
  // in it, which tells the caller that the failure came after the connection was up.
  auto fail = [&result](std::string error) {
    result.transport.close();
    result.error = std::move(error);
    return std::move(result);
  };

  Connect connect = connectForLevel(
      protocolLevel, settings.clientId, settings.username, settings.password,
      static_cast<std::uint16_t>(settings.keepAlive.count()), settings.cleanSession);
  // Taken before sending, so that sending CONNECT and waiting for the answer share one `ackLimit`.
  result.connectSentAt = Clock::now();
  Deadline ackDeadline = result.connectSentAt + settings.ackLimit;
  if (auto error = result.transport.sendAll(encodeConnect(connect), ackDeadline, cancel))
    return fail(networkError(*error));

  std::string input;
  for (;;) {
    // A CONNACK is four bytes: a first packet announcing anything else is
    // judged by its fixed header, and its body is not waited for.
    RemainingLength length = decodeRemainingLength(
        std::string_view(input).substr(std::min<std::size_t>(1, input.size())));
    // Applies while the body is still incomplete. Input 30 0A has 2 of 12 bytes and is refused at
    // once as no CONNACK; 20 03 is a CONNACK of the wrong length, hence malformed; 20 02 passes
    // and waits for its two bytes.
    if (!input.empty() && length.status == DecodeStatus::Complete &&
        input.size() < 1 + length.size + length.value &&
        (static_cast<std::uint8_t>(input[0]) != 0x20 || length.value != 2)) {
      if (static_cast<std::uint8_t>(input[0]) >> 4 ==
          static_cast<std::uint8_t>(PacketType::Connack))
        return fail(networkError("malformed packet"));
      return fail(networkError("first packet was not a CONNACK"));
    }
    DecodeResult decoded = decodePacket(input);
    if (decoded.status == DecodeStatus::Malformed) return fail(networkError("malformed packet"));
    if (decoded.status == DecodeStatus::Complete) {
      const auto* connack = std::get_if<Connack>(&decoded.packet);
      if (!connack) return fail(networkError("first packet was not a CONNACK"));
      // A refusal by the broker goes out without the "network Error : " prefix, unlike the other
      // failures.
      if (auto refusal = connackRefusalText(connack->returnCode)) return fail(*refusal);
      // With 9 bytes received, the CONNACK takes 4 and the other 5 must be kept, since they have
      // already left the socket.
      result.pendingInput = input.substr(decoded.consumed);
      return result;
    }
    if (auto error = result.transport.receiveSome(input, ackDeadline, cancel)) {
      if (*error == kTimedOutError) return fail(networkError("CONNACK not received in time"));
      return fail(networkError(*error));
    }
  }
}

}  // namespace nas::mqtt
