// A scripted MQTT broker for end-to-end tests: a TCP listener on 127.0.0.1
// that speaks just enough of the protocol to script a handshake. It records
// every CONNECT and SUBSCRIBE byte for byte, answers CONNECT with the return
// code the test's policy picks (closing the connection after a refusal, as
// a broker does), SUBSCRIBE with a SUBACK (QoS 1 granted unless the test's
// SUBACK policy picks another return code; held back while the test says so)
// and PINGREQ with PINGRESP.
//
// It decodes packets on its own (PacketListener and parseConnect), sharing
// nothing with the agent's client, so that a fault in the agent's encoder
// cannot hide behind the same fault here.
//
// Has internal synchronization: the inspection and scripting methods may be
// called from any thread while the agent is connected. Every wait is
// bounded; the destructor closes every connection and joins its threads.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/packet_listener.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

// A CONNECT packet as it arrived, with the fields a test looks at.
struct ConnectPacket {
  std::string bytes;  // the whole packet, fixed header included
  std::string protocolName;
  int level = -1;
  int flags = -1;
  int keepAlive = -1;
  std::string clientId;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool wellFormed = false;
  std::chrono::steady_clock::time_point arrived;
};

class ScriptedBroker {
 public:
  // The CONNACK return code for a CONNECT (0 accepts), or std::nullopt to
  // close the connection without answering.
  using ConnackPolicy = std::function<std::optional<int>(const ConnectPacket&)>;
  // The SUBACK return code for the n-th SUBSCRIBE (from 0, over all
  // connections).
  using SubackPolicy = std::function<int(std::size_t subscribeIndex)>;

  explicit ScriptedBroker(ConnackPolicy policy)
      : policy_(std::move(policy)),
        listener_(
            "scripted broker", [this](int fd) { serve(fd); },
            [this](int) {
              {
                std::lock_guard lock(mutex_);
                ++connections_;
              }
              changed_.notify_all();
            }) {}

  ~ScriptedBroker() {
    {
      std::lock_guard lock(mutex_);
      listener_.requestStop();
    }
    changed_.notify_all();  // releases a held SUBACK
    listener_.join();
  }

  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  int port() const { return listener_.port(); }

  // Replaces the SUBACK policy (by default every SUBSCRIBE gets 0x01).
  void setSubackPolicy(SubackPolicy policy) {
    std::lock_guard lock(mutex_);
    subackPolicy_ = std::move(policy);
  }

  // While on, SUBACKs are not sent; turning it off sends the held ones.
  void holdSubacks(bool on) {
    {
      std::lock_guard lock(mutex_);
      holdSubacks_ = on;
    }
    changed_.notify_all();
  }

  // Breaks every open connection, as a broker going away would (no packet).
  void dropConnections() {
    std::lock_guard lock(mutex_);
    for (const int fd : open_) shutdown(fd, SHUT_RDWR);
  }

  std::vector<ConnectPacket> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  // Whole SUBSCRIBE packets, fixed header included.
  std::vector<std::string> subscribes() const {
    std::lock_guard lock(mutex_);
    return subscribes_;
  }
  // When each SUBACK was written.
  std::vector<std::chrono::steady_clock::time_point> subackTimes() const {
    std::lock_guard lock(mutex_);
    return subackTimes_;
  }
  std::size_t connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  bool waitForConnects(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connects_.size() >= count; });
  }
  bool waitForSubscribes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return subscribes_.size() >= count; });
  }
  // SUBACKs written so far (a SUBSCRIBE is recorded before it is answered).
  bool waitForSubacks(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return subacks_ >= count; });
  }

  // Parses a CONNECT packet (fixed header included) of level 3 or 4.
  static ConnectPacket parseConnect(const std::string& packet) {
    ConnectPacket connect;
    connect.bytes = packet;
    std::size_t pos = 1;
    if (!PacketListener::remainingLength(packet, pos)) return connect;
    auto text = [&](std::string& out) {
      if (pos + 2 > packet.size()) return false;
      const std::size_t size = (static_cast<unsigned char>(packet[pos]) << 8) |
                               static_cast<unsigned char>(packet[pos + 1]);
      pos += 2;
      if (pos + size > packet.size()) return false;
      out = packet.substr(pos, size);
      pos += size;
      return true;
    };
    if (!text(connect.protocolName) || pos + 4 > packet.size()) return connect;
    connect.level = static_cast<unsigned char>(packet[pos]);
    connect.flags = static_cast<unsigned char>(packet[pos + 1]);
    connect.keepAlive = (static_cast<unsigned char>(packet[pos + 2]) << 8) |
                        static_cast<unsigned char>(packet[pos + 3]);
    pos += 4;
    if (!text(connect.clientId)) return connect;
    if (connect.flags & 0x04) {  // will topic and message
      std::string ignored;
      if (!text(ignored) || !text(ignored)) return connect;
    }
    if (connect.flags & 0x80) {
      std::string value;
      if (!text(value)) return connect;
      connect.username = value;
    }
    if (connect.flags & 0x40) {
      std::string value;
      if (!text(value)) return connect;
      connect.password = value;
    }
    connect.wellFormed = pos == packet.size();
    return connect;
  }

 private:
  void serve(int fd) {
    {
      std::lock_guard lock(mutex_);
      open_.insert(fd);
    }
    std::string buffer;
    while (auto packet = listener_.readPacket(fd, buffer)) {
      const auto type = static_cast<unsigned char>((*packet)[0]) >> 4;
      if (type == 1) {  // CONNECT
        ConnectPacket connect = parseConnect(*packet);
        connect.arrived = std::chrono::steady_clock::now();
        {
          std::lock_guard lock(mutex_);
          connects_.push_back(connect);
        }
        changed_.notify_all();
        const std::optional<int> code = policy_(connect);
        if (!code) break;
        const std::string connack{'\x20', '\x02', '\x00', static_cast<char>(*code)};
        if (!PacketListener::writeAll(fd, connack) || *code != 0) break;
      } else if (type == 8 && packet->size() >= 4) {  // SUBSCRIBE
        int code = 1;
        {
          std::lock_guard lock(mutex_);
          if (subackPolicy_) code = subackPolicy_(subscribes_.size());
          subscribes_.push_back(*packet);
        }
        changed_.notify_all();
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return listener_.stopping() || !holdSubacks_; });
        }
        if (listener_.stopping()) break;
        if (!PacketListener::writeAll(fd,
                                      PacketListener::subackFor(*packet, static_cast<char>(code))))
          break;
        {
          std::lock_guard lock(mutex_);
          ++subacks_;
          subackTimes_.push_back(std::chrono::steady_clock::now());
        }
        changed_.notify_all();
      } else if (type == 12) {  // PINGREQ
        if (!PacketListener::writeAll(fd, std::string{'\xd0', '\x00'})) break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      open_.erase(fd);
    }
    close(fd);
  }

  ConnackPolicy policy_;
  SubackPolicy subackPolicy_;  // guarded by mutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t connections_ = 0;
  std::set<int> open_;
  bool holdSubacks_ = false;
  std::size_t subacks_ = 0;
  std::vector<ConnectPacket> connects_;
  std::vector<std::string> subscribes_;
  std::vector<std::chrono::steady_clock::time_point> subackTimes_;
  // Last: its threads, which use everything above, end first.
  PacketListener listener_;
};

}  // namespace nas::testing
