// Non-blocking socket I/O with an optional deadline and a cancel signal.
//
// Every wait of the MQTT client (connect, SOCKS exchange, CONNACK, reading
// the established connection) goes through poll() on the socket and on a
// CancelSignal, so the owner can end all of them at once and in bounded time
// when it is destroyed.
//
// Socket owns one descriptor and is movable, not copyable. A CancelSignal may
// be shared between threads: cancel() and the waits are safe concurrently.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_text.h"

namespace nas {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Wakes every present and future wait on this signal; never reset.
  void cancel();
  bool cancelled() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The texts of the failures the waits themselves produce.
inline constexpr std::string_view kTimedOutError = "i/o timeout";
inline constexpr std::string_view kCancelledError = "cancelled";
inline constexpr std::string_view kEofError = "EOF";

// Waits until `fd` has one of `events` (POLLIN / POLLOUT) or an error/hang-up.
// Nothing on readiness, else kTimedOutError or kCancelledError.
[[nodiscard]] ErrorText waitReady(int fd, short events, Deadline deadline,
                                  const CancelSignal* cancel);

// Sends all of `data`. Nothing on success, else the error text.
[[nodiscard]] ErrorText sendAll(int fd, std::string_view data, Deadline deadline,
                                const CancelSignal* cancel);

// Appends what is available (at least one byte) to `buffer`. kEofError when
// the peer closed the connection.
[[nodiscard]] ErrorText receiveSome(int fd, std::string& buffer, Deadline deadline,
                                    const CancelSignal* cancel);

// Receives until `buffer` holds at least `size` bytes.
[[nodiscard]] ErrorText receiveAtLeast(int fd, std::string& buffer, std::size_t size,
                                       Deadline deadline, const CancelSignal* cancel);

// strerror() as a std::string, thread-safe.
std::string errnoText(int error);

}  // namespace nas
