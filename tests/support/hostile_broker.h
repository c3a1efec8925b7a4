// An MQTT broker that can send anything, for fault tests: a TCP listener on
// 127.0.0.1 that accepts every CONNECT (CONNACK 0), grants every SUBSCRIBE,
// answers PINGREQ, and on the test's word writes raw bytes (a malformed
// packet, a PUBLISH with a payload of any bytes, the header of one too large
// to send) to the open connections.
//
// It decodes only the fixed header of what the client sends, on its own,
// sharing nothing with the agent's client.
//
// Has internal synchronization: every method may be called from any thread.
// Every wait is bounded; the destructor closes every connection and joins
// its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace e2e {

class HostileBroker {
 public:
  HostileBroker() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("hostile broker: socket failed");
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      close(listener_);
      throw std::runtime_error("hostile broker: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~HostileBroker() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
    std::list<std::thread> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions.swap(sessions_);
    }
    for (auto& session : sessions) session.join();
  }

  HostileBroker(const HostileBroker&) = delete;
  HostileBroker& operator=(const HostileBroker&) = delete;

  int port() const { return port_; }

  // Subscriptions granted so far, over all connections.
  std::size_t subscribeCount() const {
    std::lock_guard lock(mutex_);
    return subscribes_;
  }
  bool waitForSubscribes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return subscribes_ >= count; });
  }
  // Connections currently open.
  std::size_t openCount() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

  // Writes `bytes` to every open connection that has subscribed; returns how
  // many it reached. A connection the client has already closed is skipped,
  // even before its session thread has read the end of it: right after a
  // reconnection the old one may still be listed.
  std::size_t sendToSubscribers(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    std::size_t reached = 0;
    for (const int fd : subscribed_) {
      pollfd pfd{fd, POLLRDHUP, 0};
      if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      if (writeAll(fd, bytes)) ++reached;
    }
    return reached;
  }

  // A well-formed PUBLISH at QoS 0 carrying `payload`, whatever its bytes.
  static std::string publishPacket(const std::string& topic, const std::string& payload) {
    std::string body;
    body.push_back(static_cast<char>(topic.size() >> 8));
    body.push_back(static_cast<char>(topic.size() & 0xff));
    body += topic;
    body += payload;
    return publishHeader(body.size()) + body;
  }

  // The fixed header of a QoS 0 PUBLISH whose remaining length is `length`
  // (up to the protocol's 268435455), for a body that may never come.
  static std::string publishHeader(std::size_t length) {
    std::string header(1, '\x30');
    do {
      auto digit = static_cast<unsigned char>(length & 0x7f);
      length >>= 7;
      if (length > 0) digit |= 0x80;
      header.push_back(static_cast<char>(digit));
    } while (length > 0);
    return header;
  }

 private:
  static std::optional<std::size_t> remainingLength(const std::string& bytes, std::size_t& pos) {
    std::size_t value = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (pos >= bytes.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(bytes[pos++]);
      value |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  static bool writeAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  std::optional<std::string> readPacket(int fd, std::string& buffer) {
    while (!stopping_) {
      if (buffer.size() >= 2) {
        std::size_t pos = 1;
        if (auto length = remainingLength(buffer, pos)) {
          if (buffer.size() >= pos + *length) {
            std::string packet = buffer.substr(0, pos + *length);
            buffer.erase(0, pos + *length);
            return packet;
          }
        } else if (buffer.size() > 5) {
          return std::nullopt;
        }
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

  void serve(int fd) {
    std::string buffer;
    while (auto packet = readPacket(fd, buffer)) {
      const auto type = static_cast<unsigned char>((*packet)[0]) >> 4;
      std::lock_guard lock(mutex_);  // writes never interleave with sendToSubscribers
      if (type == 1) {               // CONNECT
        if (!writeAll(fd, std::string("\x20\x02\x00\x00", 4))) break;
      } else if (type == 8 && packet->size() >= 4) {  // SUBSCRIBE
        std::size_t pos = 1;
        remainingLength(*packet, pos);
        const std::string suback{'\x90', '\x03', (*packet)[pos], (*packet)[pos + 1], '\x01'};
        if (!writeAll(fd, suback)) break;
        subscribed_.insert(fd);
        ++subscribes_;
        changed_.notify_all();
      } else if (type == 12) {  // PINGREQ
        if (!writeAll(fd, std::string("\xd0\x00", 2))) break;
      }
    }
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    subscribed_.erase(fd);
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::list<std::thread> sessions_;
  std::set<int> open_;
  std::set<int> subscribed_;
  std::size_t subscribes_ = 0;
};

}  // namespace e2e
