#include "platform/net/socket_io.h"

#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace nas {

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

CancelSignal::CancelSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::runtime_error("eventfd: " + errnoText(errno));
}

CancelSignal::~CancelSignal() { ::close(fd_); }

void CancelSignal::cancel() {
  std::uint64_t one = 1;
  // A full counter still reads as readable, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

bool CancelSignal::cancelled() const {
  pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
  return poll(&entry, 1, 0) > 0;
}

std::string errnoText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

ErrorText waitReady(int fd, short events, Deadline deadline, const CancelSignal* cancel) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string(kTimedOutError);
      timeoutMs = left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
    }
    pollfd entries[2] = {{.fd = fd, .events = events, .revents = 0},
                         {.fd = cancel ? cancel->fd() : -1, .events = POLLIN, .revents = 0}};
    int ready = poll(entries, cancel ? 2 : 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errnoText(errno);
    }
    if (cancel && entries[1].revents) return std::string(kCancelledError);
    if (entries[0].revents) return std::nullopt;
  }
}

ErrorText sendAll(int fd, std::string_view data, Deadline deadline, const CancelSignal* cancel) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errnoText(errno);
    if (auto error = waitReady(fd, POLLOUT, deadline, cancel)) return error;
  }
  return std::nullopt;
}

ErrorText receiveSome(int fd, std::string& buffer, Deadline deadline, const CancelSignal* cancel) {
  char chunk[16384];
  for (;;) {
    ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return std::nullopt;
    }
    if (got == 0) return std::string(kEofError);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoText(errno);
    if (auto error = waitReady(fd, POLLIN, deadline, cancel)) return error;
  }
}

ErrorText receiveAtLeast(int fd, std::string& buffer, std::size_t size, Deadline deadline,
                         const CancelSignal* cancel) {
  while (buffer.size() < size)
    if (auto error = receiveSome(fd, buffer, deadline, cancel)) return error;
  return std::nullopt;
}

}  // namespace nas
