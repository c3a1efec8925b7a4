// Peers for the MQTT client and SOCKS5 unit tests: a scripted TCP peer on
// 127.0.0.1 driven by the test thread (and a SOCKS5 exchange against one,
// run on a thread of its own), and a real microsocks process on a free
// loopback port, ended by its PID (the real broker is
// nas::testing::MosquittoBroker). The scripted peer reads packets with the client's
// own decoder: these tests drive the client by hand, byte by byte.
//
// Header-only, included by the tests alone. A peer belongs to the thread that
// drives it; none is shared.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mqtt/mqtt_packets.h"
#include "platform/net/socket_io.h"
#include "platform/net/socks5.h"
#include "platform/net/tcp_connect.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"

namespace nas::testing {

using namespace std::chrono_literals;

inline Deadline after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

// One accepted connection of a scripted peer.
class PeerConnection {
 public:
  explicit PeerConnection(Socket socket) : socket_(std::move(socket)) {}

  bool write(std::string_view bytes) {
    return !sendAll(socket_.fd(), bytes, after(5s), nullptr).has_value();
  }

  // Exactly `size` bytes, or nullopt on time-out or close.
  std::optional<std::string> readBytes(std::size_t size, std::chrono::milliseconds limit = 5s) {
    Deadline deadline = after(limit);
    while (buffer_.size() < size)
      if (receiveSome(socket_.fd(), buffer_, deadline, nullptr)) return std::nullopt;
    std::string out = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return out;
  }

  // The next MQTT packet, or nullopt on time-out, close or garbage.
  std::optional<mqtt::Packet> readPacket(std::chrono::milliseconds limit = 5s) {
    Deadline deadline = after(limit);
    for (;;) {
      mqtt::DecodeResult decoded = mqtt::decodePacket(buffer_);
      if (decoded.status == mqtt::DecodeStatus::Malformed) return std::nullopt;
      if (decoded.status == mqtt::DecodeStatus::Complete) {
        buffer_.erase(0, decoded.consumed);
        return decoded.packet;
      }
      if (receiveSome(socket_.fd(), buffer_, deadline, nullptr)) return std::nullopt;
    }
  }

  // The next packet other than PINGREQ, answering every PINGREQ on the way
  // (when `answerPings`) and counting them.
  std::optional<mqtt::Packet> readPacketSkippingPings(std::chrono::milliseconds limit,
                                                      int* pings = nullptr,
                                                      bool answerPings = true) {
    Deadline deadline = after(limit);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto packet = readPacket(left);
      if (!packet || !std::holds_alternative<mqtt::Pingreq>(*packet)) return packet;
      if (pings) ++*pings;
      if (answerPings) write(mqtt::encodePingresp());
    }
  }

  // True when the client closed its side within `limit`.
  bool closedByClient(std::chrono::milliseconds limit = 5s) {
    Deadline deadline = after(limit);
    for (;;) {
      buffer_.clear();
      auto error = receiveSome(socket_.fd(), buffer_, deadline, nullptr);
      if (!error) continue;
      return *error != kTimedOutError;
    }
  }

  void close() { socket_.close(); }

  // For tests that drive the socket by hand (non-blocking); bytes already
  // read into the buffer come with it.
  int fd() const { return socket_.fd(); }
  std::string takeBuffered() { return std::exchange(buffer_, {}); }

 private:
  Socket socket_;
  std::string buffer_;
};

inline Socket listenOnLoopback(std::uint16_t port = 0) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket.fd(), 16) != 0)
    throw std::runtime_error("listen on loopback: " + errnoText(errno));
  return socket;
}

inline std::uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A port nothing listens on at the moment of asking.
inline std::uint16_t freeLoopbackPort() {
  Socket socket = listenOnLoopback();
  return localPort(socket.fd());
}

// A listening socket on 127.0.0.1 whose connections the test accepts and
// answers by hand.
class ScriptedPeer {
 public:
  ScriptedPeer() : listener_(listenOnLoopback()) {}
  std::uint16_t port() const { return localPort(listener_.fd()); }

  std::optional<PeerConnection> accept(std::chrono::milliseconds limit = 5s) {
    if (waitReady(listener_.fd(), POLLIN, after(limit), nullptr)) return std::nullopt;
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return std::nullopt;
    return PeerConnection(Socket(fd));
  }

  // Accepts and reads the CONNECT; nullopt when either does not happen.
  std::optional<std::pair<PeerConnection, mqtt::Connect>> acceptConnect(
      std::chrono::milliseconds limit = 5s) {
    auto connection = accept(limit);
    if (!connection) return std::nullopt;
    auto packet = connection->readPacket(limit);
    if (!packet || !std::holds_alternative<mqtt::Connect>(*packet)) return std::nullopt;
    return std::make_pair(std::move(*connection), std::get<mqtt::Connect>(*packet));
  }

 private:
  Socket listener_;
};

// The client side of an exchange against a proxy the test scripts.
struct ExchangeOutcome {
  std::optional<std::string> error;
  std::string next;  // the first bytes read after a successful exchange
};

struct ScriptedExchange {
  ScriptedPeer proxy;
  std::future<ExchangeOutcome> run(SocksProxy settings, std::string host, std::uint16_t port,
                                   std::size_t nextBytes = 0) {
    settings.host = "127.0.0.1";
    settings.port = this->proxy.port();
    return std::async(std::launch::async, [settings, host, port, nextBytes] {
      ExchangeOutcome outcome;
      TcpConnectResult tcp = tcpConnect(settings.host, settings.port, after(5s), nullptr);
      if (!tcp.socket.valid()) {
        outcome.error = tcp.error;
        return outcome;
      }
      outcome.error = socks5Connect(tcp.socket.fd(), settings, host, port, after(5s), nullptr);
      // A short read shows in `next`, which the tests compare.
      if (!outcome.error && nextBytes > 0)
        (void)receiveAtLeast(tcp.socket.fd(), outcome.next, nextBytes, after(5s), nullptr);
      return outcome;
    });
  }
};

inline bool portAccepts(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A real SOCKS5 proxy on 127.0.0.1 that wants a user name and password.
class Microsocks {
 public:
  Microsocks(const std::string& username, const std::string& password)
      : port_(nas::testing::freePort()),
        process_({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u",
                  username, "-P", password},
                 {{"PATH", "/usr/bin:/bin"}}) {
    if (!nas::testing::waitForPort(port_, 10s))
      throw std::runtime_error("microsocks did not listen");
  }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  int port_;
  nas::testing::ChildProcess process_;
};

}  // namespace nas::testing
