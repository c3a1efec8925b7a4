// MQTT 3.1.1 client (falling back to 3.1 on the first connection), written
// for the agent's needs: one subscription, in-order delivery to one handler,
// acknowledgement only after the handler returned, keep-alive that goes on
// while a handler runs for minutes, automatic reconnection with doubling
// waits, SOCKS5, and TLS (see tls_session.h) when asked for.
//
// Threads: the connection thread (reads the established connection and,
// after a loss, runs the reconnection loop), a keep-alive ticker (it wakes
// when a PINGREQ is due and every 5 s to look at the ping's answer), and one
// handler thread fed in arrival order, which sends PUBACK/PUBREC once the
// handler returned. A QoS 2 message is handled once: its packet identifier is
// kept until the PUBREL, and the same PUBLISH sent again meanwhile (DUP) only
// gets its PUBREC. The callbacks set in Options run on threads of the
// client's; onConnected and onConnectionLost each on a thread of its own, and
// both may call subscribe(). Public methods may be called from any thread.
// Not copyable. The agent keeps its client until the process ends; the
// destructor (for tests) ends every thread, and a connect() running on
// another thread, in bounded time without sending DISCONNECT, once the
// running callbacks have returned.
//
// Bounds on what a broker can make the client hold: an inbound packet whose
// remaining length is over maxInboundPacket drops the connection as soon as
// its fixed header is read (nothing of its body is buffered); the queue of
// messages waiting for the handler holds at most maxQueuedMessages and
// maxQueuedBytes (plus the one message that crossed the byte bound; an
// empty queue takes any message). Once a PUBLISH filled the queue the reader
// reads nothing more until the handler made room. That pause is the client's
// own doing, so it is not taken for a dead broker: PINGREQs still go out when
// due (their PINGRESPs wait behind the unread messages), and a ping's answer
// limit counts only the time the reader is reading.
//
// The client writes no log lines: what happens is told through the callbacks
// and connect()'s result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/certificate_refusal.h"
#include "platform/error_text.h"

namespace nas {

struct MqttMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;  // kept by the broker and sent again on every subscription
};

// Inbound packets (remaining length) up to 64 MiB, as HTTP answer bodies.
inline constexpr std::size_t kMaxInboundPacket = 64u * 1024 * 1024;

struct MqttOptions {
  std::string host;
  std::uint16_t port = 1883;
  std::string clientId;
  std::string username;  // sent only when not empty
  std::string password;  // sent only when it and the user name are not empty
  bool cleanSession = true;
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds keepAliveCheck{5};
  std::chrono::seconds pingAnswerLimit{10};
  // Opening the connection: the TCP connect (name lookup included), or
  // through a proxy the proxy's TCP connect and the whole SOCKS exchange.
  std::chrono::seconds connectLimit{30};
  std::chrono::seconds ackLimit{30};  // CONNACK and SUBACK
  std::chrono::seconds maxReconnectWait{600};
  // A connection lost within this long of being made counts as a failed
  // attempt: the waits before the next ones go on doubling, so a broker (or
  // another client under the same identifier) that ends every connection at
  // once meets growing waits rather than a tight loop. Zero: none does.
  std::chrono::seconds shortConnection{60};
  // SOCKS5 proxy URL ("socks5://user:pass@host:port"); empty for none (see
  // socksProxyForBroker in socks_proxy.h).
  std::string socksProxy;
  // TLS over the connection (after any SOCKS5 step), chain and host name
  // verified; the handshake counts towards connectLimit.
  bool tls = false;
  std::size_t maxInboundPacket = kMaxInboundPacket;
  std::size_t maxQueuedMessages = 1000;
  std::size_t maxQueuedBytes = 8u * 1024 * 1024;  // topics and payloads

  std::function<void(const MqttMessage&)> onMessage;
  std::function<void()> onConnected;  // after every successful connection
  std::function<void(const std::string& error)> onConnectionLost;  // once per loss
  // A fault worth a line of its own (an oversized packet; the third short
  // connection in a row, see kShortLossesNoticed), told on the thread that
  // met it.
  std::function<void(const std::string& notice)> onNotice;
  // A connection attempt (the first or a reconnection) ended by the
  // broker's certificate being refused, told on the connecting thread before
  // connect() returns or the next attempt is made.
  std::function<void(const CertificateRefusal& refusal)> onCertificateRefused;
};

struct SubscribeResult {
  enum class Status {
    Granted,       // SUBACK with a granted QoS (0, 1 or 2; less than asked is fine)
    Refused,       // SUBACK with a failure code (0x80, or anything but 0..2)
    Unanswered,    // no SUBACK within ackLimit: the connection is dropped
    NotConnected,  // down, lost meanwhile, or the client stopping
  };
  Status status = Status::NotConnected;
  std::uint8_t returnCode = 0x80;  // the SUBACK's code, when there was one
  std::uint64_t connection = 0;    // which connection answered (for dropRefused)
};

// The wait before the next reconnection attempt after `failedAttempts`
// failed ones in a row: 0 (at once) before the first, then 1 s, 2 s, 4 s, ...
// doubling up to `maxWait`, and `maxWait` for ever after.
std::chrono::seconds reconnectDelay(int failedAttempts,
                                    std::chrono::seconds maxWait = std::chrono::seconds(600));

// Losses of short connections in a row after which onNotice says what the
// broker did, once for each such run.
inline constexpr int kShortLossesNoticed = 3;

// That notice, for a run ended by `lastError` each within `shortConnection`.
std::string shortLossesNotice(int losses, const std::string& lastError,
                              std::chrono::seconds shortConnection);

// The error a lost connection is reported with when the broker did not
// answer a PINGREQ in time.
inline constexpr const char* kPingTimeoutError = "pingresp not received, disconnecting";

class MqttClient {
 public:
  explicit MqttClient(MqttOptions options);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // The first connection: level 4, then once level 3 ("MQIsdp") when the
  // exchange failed on an opened connection. Nothing on success, else the
  // error text ("bad user name or password", "network Error : ...").
  // After success the client reconnects by itself for ever. Called once; a
  // second call answers "already connected".
  [[nodiscard]] ErrorText connect();

  // Subscribes `topic` at `qos` and waits for the SUBACK. A SUBACK time-out
  // drops the connection; the reconnection after it waits as after a failed
  // attempt (so a broker that never answers meets doubling waits). A refusal
  // leaves the connection up: the caller says what it means first, then
  // calls dropRefused().
  SubscribeResult subscribe(const std::string& topic, int qos);

  // Ends the connection `refused` was answered on (nothing when it is gone
  // already) as a loss reported with `error`. The reconnection after it waits
  // as after a failed attempt, so a broker that accepts CONNECT and refuses
  // every SUBSCRIBE meets the doubling waits rather than a tight loop.
  void dropRefused(const SubscribeResult& refused, const std::string& error);

  // An orderly end: no message is handed to the handler any more (one it is
  // running goes on, and is not acknowledged), DISCONNECT goes out on the
  // connection that is up within `limit`, the connection is closed and none
  // is made again. Nothing is reported as a loss. The client's threads wait
  // for the destructor, which ends them as usual.
  void disconnect(std::chrono::milliseconds limit);

  // The protocol level locked by the first connection (4 or 3; 0 before).
  int protocolLevel() const;

 private:
  ErrorText firstConnection();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nas
