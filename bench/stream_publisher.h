// A load generator for the event figures: one MQTT 3.1.1 connection that
// writes every message as a QoS 1 PUBLISH back to back, without waiting for
// each acknowledgement, then reads the PUBACKs. mosquitto_pub -l waits for
// each message in turn and became the thing measured; this one outruns
// both the agent and mosquitto_sub, so their own rates show.
//
// Written here rather than borrowed from the agent, so that a fault in the
// agent's MQTT code cannot hide in its load. One call, one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace detail {

inline void appendLength(std::string& out, std::size_t length) {
  do {
    std::uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
}

inline void appendText(std::string& out, const std::string& text) {
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out += text;
}

inline void writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("publisher: send failed");
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace detail

// Publishes `payloads` to `topic` at QoS 1 on 127.0.0.1:port and returns
// once the broker has acknowledged every one (bounded by `timeout`).
inline void publishStream(int port, const std::string& clientId, const std::string& topic,
                          const std::vector<std::string>& payloads,
                          std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("publisher: socket failed");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("publisher: connect failed");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> in;
  // Reads until `in` holds at least `bytes` bytes.
  auto readAtLeast = [&](std::size_t bytes) {
    char buffer[65536];
    while (in.size() < bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("publisher: the broker went quiet");
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("publisher: the broker closed the connection");
      in.insert(in.end(), buffer, buffer + n);
    }
  };

  std::string connectBody;
  detail::appendText(connectBody, "MQTT");
  connectBody.push_back(4);     // 3.1.1
  connectBody.push_back(0x02);  // clean session
  connectBody.push_back(0);
  connectBody.push_back(60);  // keep-alive, seconds
  detail::appendText(connectBody, clientId);
  std::string packet(1, static_cast<char>(0x10));
  detail::appendLength(packet, connectBody.size());
  detail::writeAll(fd, packet + connectBody);
  readAtLeast(4);
  if (static_cast<std::uint8_t>(in[0]) != 0x20 || in[3] != 0)
    throw std::runtime_error("publisher: connection refused");
  in.erase(in.begin(), in.begin() + 4);

  // PUBACKs are read while the messages go out, so that neither side's
  // buffers fill up and stall the other.
  std::exception_ptr readFailure;
  std::thread acks([&] {
    try {
      readAtLeast(4 * payloads.size());  // each PUBACK is 4 bytes
    } catch (...) {
      readFailure = std::current_exception();
    }
  });
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{acks};

  // All messages in large writes; packet ids wrap within 1..65535, which is
  // safe because the broker acknowledges a QoS 1 PUBLISH as it arrives.
  std::string batch;
  std::uint16_t id = 0;
  for (const std::string& payload : payloads) {
    id = static_cast<std::uint16_t>(id % 65535 + 1);
    batch.push_back(static_cast<char>(0x32));
    detail::appendLength(batch, 2 + topic.size() + 2 + payload.size());
    detail::appendText(batch, topic);
    batch.push_back(static_cast<char>(id >> 8));
    batch.push_back(static_cast<char>(id & 0xff));
    batch += payload;
    if (batch.size() > (1u << 20)) {
      detail::writeAll(fd, batch);
      batch.clear();
    }
  }
  detail::writeAll(fd, batch);
  acks.join();
  if (readFailure) std::rethrow_exception(readFailure);
  detail::writeAll(fd, std::string("\xe0\x00", 2));  // DISCONNECT
}

}  // namespace bench
