#include "ctl/tool/control_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace nas {
namespace {

// An answer beyond this is no agent speaking (some tens of MiB at 100,000
// devices).
constexpr std::size_t kMostAnswerBytes = std::size_t{1} << 30;

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// False when the deadline passed before `fd` was ready.
bool awaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const int timeout = millisecondsUntil(deadline);
    if (timeout == 0) return false;
    pollfd ready{fd, events, 0};
    const int got = poll(&ready, 1, timeout);
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}

}  // namespace

ControlExchange askAgent(const std::string& path, const std::string& request,
                         std::chrono::milliseconds limit) {
  using Outcome = ControlExchange::Outcome;
  ControlExchange exchange;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string noAnswer =
      "no answer within " + std::to_string(limit.count() / 1000) + " s from " + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    exchange.error = "the path is too long for a socket: " + path;
    return exchange;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Descriptor socketFd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socketFd.fd < 0) {
    exchange.error = std::string("no socket: ") + std::strerror(errno);
    return exchange;
  }
  const int fd = socketFd.fd;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EACCES || errno == EPERM) {
      exchange.outcome = Outcome::kNoPermission;
      exchange.error = "no agent at " + path + ": " + std::strerror(errno);
      return exchange;
    }
    if (errno != EAGAIN && errno != EINPROGRESS) {
      exchange.error = "no agent at " + path + ": " + std::strerror(errno);
      return exchange;
    }
    // A full backlog: the agent is there but does not take the connection.
    if (!awaitReady(fd, POLLOUT, deadline)) {
      exchange.outcome = Outcome::kNoAnswerInTime;
      exchange.error = noAnswer;
      return exchange;
    }
  }
  std::string line = request + "\n";
  std::string_view left = line;
  // An agent that turns a client away (busy) answers and closes before it
  // reads the request: its answer is still there to read.
  int sendError = 0;
  while (!left.empty() && sendError == 0) {
    const ssize_t sent = send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!awaitReady(fd, POLLOUT, deadline)) {
        exchange.outcome = Outcome::kNoAnswerInTime;
        exchange.error = noAnswer;
        return exchange;
      }
    } else {
      sendError = errno;
    }
  }
  std::string answer;
  char buffer[64 * 1024];
  while (true) {
    if (!awaitReady(fd, POLLIN, deadline)) {
      exchange.outcome = Outcome::kNoAnswerInTime;
      exchange.error = noAnswer;
      return exchange;
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A connection reset after the answer (the agent closed without reading
    // all of the request) ends it like a close.
    if (got < 0 && (sendError != 0 || !answer.empty())) break;
    if (got < 0) {
      exchange.error = "reading from " + path + " failed: " + std::strerror(errno);
      return exchange;
    }
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > kMostAnswerBytes) {
      exchange.error = "the answer from " + path + " is too long";
      return exchange;
    }
  }
  if (sendError != 0 && answer.empty()) {
    exchange.error = "the agent at " + path + " closed the connection: " + std::strerror(sendError);
    return exchange;
  }
  if (answer.empty() || answer.back() != '\n') {
    // Reached, but no whole answer came: as good as none.
    exchange.outcome = Outcome::kNoAnswerInTime;
    exchange.error = "the agent at " + path + " closed the connection before it answered";
    return exchange;
  }
  answer.pop_back();
  exchange.outcome = Outcome::kAnswered;
  exchange.answer = std::move(answer);
  return exchange;
}

}  // namespace nas
