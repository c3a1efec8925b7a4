// A stand-in for the service manager's notification socket: an AF_UNIX
// datagram socket bound to a path in a private temporary directory, whose
// datagrams ("READY=1", "STATUS=...") are collected in arrival order on a
// thread of its own. Point NOTIFY_SOCKET at path().
//
// Has internal synchronization: the waits and snapshots may be called from
// any thread. Every wait is bounded; the destructor joins the reader.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

class NotifySocket {
 public:
  NotifySocket() : path_(dir_.file("notify.sock")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("notify socket: socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path)
      throw std::runtime_error("notify socket: path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      throw std::runtime_error("notify socket: bind failed");
    }
    reader_ = std::thread([this] { readLoop(); });
  }

  ~NotifySocket() {
    stopping_ = true;
    reader_.join();
    close(fd_);
  }

  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  std::vector<std::string> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

  // Index of the first datagram at or after `from` for which `match` holds,
  // waiting up to `timeout` for it.
  std::optional<std::size_t> waitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds timeout,
                                     std::size_t from = 0) const {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < datagrams_.size(); ++i) {
        if (match(datagrams_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void readLoop() {
    while (!stopping_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0) continue;
      {
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(buffer, static_cast<std::size_t>(got));
      }
      changed_.notify_all();
    }
  }

  TempDir dir_{"nas-notify-"};
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> datagrams_;
};

}  // namespace nas::testing
