// The wire side shared by the end-to-end tests' hand-written brokers
// (ScriptedBroker, HostileBroker): a TCP listener on 127.0.0.1, an accept
// loop, a thread per connection, and the reading of whole MQTT packets by
// their fixed header. What a broker answers is its own.
//
// It decodes packets on its own, sharing nothing with the agent's client, so
// that a fault in the agent's encoder cannot hide behind the same fault here.
//
// Has internal synchronization: stopping() and port() may be called from any
// thread. The owner calls requestStop() and then join() before anything the
// connection threads use goes away (join() is also run by the destructor).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/support_namespace.h"

namespace nas::testing {

class PacketListener {
 public:
  // Runs on a connection's own thread, with its socket; closes it when done.
  using Serve = std::function<void(int fd)>;
  // Runs on the accept thread as each connection arrives, before Serve.
  using Accepted = std::function<void(int fd)>;

  // `who` names the broker in errors.
  PacketListener(const std::string& who, Serve serve, Accepted accepted = {})
      : serve_(std::move(serve)), accepted_(std::move(accepted)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(who + ": socket failed");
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
      throw std::runtime_error(who + ": cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~PacketListener() {
    requestStop();
    join();
  }

  PacketListener(const PacketListener&) = delete;
  PacketListener& operator=(const PacketListener&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_; }

  // Accepts nothing more; the connection threads see stopping() at their
  // next read.
  void requestStop() { stopping_ = true; }

  // Waits for the accept thread and every connection thread.
  void join() {
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    std::list<std::thread> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions.swap(sessions_);
    }
    for (auto& session : sessions) session.join();
  }

  // Reads one whole packet, fixed header included; std::nullopt on close,
  // error, a length that is none, or stop.
  std::optional<std::string> readPacket(int fd, std::string& buffer) const {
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
          return std::nullopt;  // not a length at all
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

  // Decodes the remaining length at `pos` (just after the first byte);
  // leaves `pos` after it.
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

  // The SUBACK for a SUBSCRIBE packet (fixed header included): its packet
  // identifier and one return code.
  static std::string subackFor(const std::string& subscribe, char returnCode) {
    std::size_t pos = 1;
    remainingLength(subscribe, pos);
    return std::string{'\x90', '\x03', subscribe[pos], subscribe[pos + 1], returnCode};
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (accepted_) accepted_(fd);
      std::lock_guard lock(mutex_);
      sessions_.emplace_back([this, fd] { serve_(fd); });
    }
  }

  Serve serve_;
  Accepted accepted_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> sessions_;
};

}  // namespace nas::testing
