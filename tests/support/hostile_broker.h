// An MQTT broker that can send anything, for fault tests: a TCP listener on
// 127.0.0.1 that accepts every CONNECT (CONNACK 0), grants every SUBSCRIBE,
// answers PINGREQ, and on the test's word writes raw bytes (a malformed
// packet, a PUBLISH with a payload of any bytes, the header of one too large
// to send) to the open connections.
//
// It decodes only the fixed header of what the client sends (PacketListener),
// sharing nothing with the agent's client.
//
// Has internal synchronization: every method may be called from any thread.
// Every wait is bounded; the destructor closes every connection and joins
// its threads.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tests/support/packet_listener.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

class HostileBroker {
 public:
  HostileBroker()
      : listener_(
            "hostile broker", [this](int fd) { serve(fd); },
            [this](int fd) {
              std::lock_guard lock(mutex_);
              open_.insert(fd);
            }) {}

  HostileBroker(const HostileBroker&) = delete;
  HostileBroker& operator=(const HostileBroker&) = delete;

  int port() const { return listener_.port(); }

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
      if (PacketListener::writeAll(fd, bytes)) ++reached;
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
  void serve(int fd) {
    std::string buffer;
    while (auto packet = listener_.readPacket(fd, buffer)) {
      const auto type = static_cast<unsigned char>((*packet)[0]) >> 4;
      std::lock_guard lock(mutex_);  // writes never interleave with sendToSubscribers
      if (type == 1) {               // CONNECT
        if (!PacketListener::writeAll(fd, std::string("\x20\x02\x00\x00", 4))) break;
      } else if (type == 8 && packet->size() >= 4) {  // SUBSCRIBE
        if (!PacketListener::writeAll(fd, PacketListener::subackFor(*packet, '\x01'))) break;
        subscribed_.insert(fd);
        ++subscribes_;
        changed_.notify_all();
      } else if (type == 12) {  // PINGREQ
        if (!PacketListener::writeAll(fd, std::string("\xd0\x00", 2))) break;
      }
    }
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    subscribed_.erase(fd);
    close(fd);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<int> open_;
  std::set<int> subscribed_;
  std::size_t subscribes_ = 0;
  // Last: its threads, which use everything above, end first.
  PacketListener listener_;
};

}  // namespace nas::testing
