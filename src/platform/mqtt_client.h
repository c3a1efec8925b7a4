// MQTT 3.1.1 client (falling back to 3.1 on the first connection), written
// for the agent's needs: one subscription, in-order delivery to one handler,
// acknowledgement only after the handler returned, keep-alive that goes on
// while a handler runs for minutes, automatic reconnection with doubling
// waits, and SOCKS5.
//
// Threads: the connection thread (reads the established connection and,
// after a loss, runs the reconnection loop), a keep-alive ticker (every 5 s),
// and one handler thread fed in arrival order, which sends PUBACK/PUBREC once
// the handler returned. The callbacks set in Options run on threads of the
// client's; onConnected and onConnectionLost each on a thread of its own, and
// both may call subscribe(). Public methods may be called from any thread.
// Not copyable. The agent keeps its client until the process ends; the
// destructor (for tests) ends every thread, and a connect() running on
// another thread, in bounded time without sending DISCONNECT, once the
// running callbacks have returned.
//
// The client writes no log lines: what happens is told through the callbacks
// and connect()'s result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nas {

struct MqttMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
};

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
  std::chrono::seconds connectLimit{30};  // TCP connect, name lookup included
  std::chrono::seconds ackLimit{30};      // CONNACK and SUBACK
  std::chrono::seconds maxReconnectWait{600};
  // SOCKS5 proxy URL ("socks5://user:pass@host:port"); empty for none (see
  // socksProxyForBroker in socks5.h). Through a proxy no connect limit applies.
  std::string socksProxy;

  std::function<void(const MqttMessage&)> onMessage;
  std::function<void()> onConnected;  // after every successful connection
  std::function<void(const std::string& error)> onConnectionLost;  // once per loss
};

// The wait before the next reconnection attempt after `failedAttempts`
// failed ones in a row: 0 (at once) before the first, then 1 s, 2 s, 4 s, ...
// doubling up to `maxWait`, and `maxWait` for ever after.
std::chrono::seconds reconnectDelay(int failedAttempts,
                                    std::chrono::seconds maxWait = std::chrono::seconds(600));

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
  std::optional<std::string> connect();

  // Subscribes `topic` at `qos` and waits for the SUBACK (its return code is
  // not examined). False when no SUBACK came within ackLimit or the
  // connection is down. A SUBACK time-out also drops the connection, which
  // then reconnects like after any other loss.
  bool subscribe(const std::string& topic, int qos);

  // The protocol level locked by the first connection (4 or 3; 0 before).
  int protocolLevel() const;

 private:
  std::optional<std::string> firstConnection();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nas
