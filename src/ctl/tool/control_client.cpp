#include "ctl/tool/control_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/net/socket_io.h"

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

}  // namespace

ControlExchange askAgent(const std::string& path, const std::string& request,
                         std::chrono::milliseconds limit) {
  using Outcome = ControlExchange::Outcome;
  ControlExchange exchange;
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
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
    if (waitReady(fd, POLLOUT, deadline, nullptr)) {
      exchange.outcome = Outcome::kNoAnswerInTime;
      exchange.error = noAnswer;
      return exchange;
    }
  }
  // An agent that turns a client away (busy) answers and closes before it
  // reads the request: its answer is still there to read.
  const ErrorText sendFailed = sendAll(fd, request + "\n", deadline, nullptr);
  if (sendFailed && *sendFailed == kTimedOutError) {
    exchange.outcome = Outcome::kNoAnswerInTime;
    exchange.error = noAnswer;
    return exchange;
  }
  std::string answer;
  while (true) {
    if (ErrorText failed = receiveSome(fd, answer, deadline, nullptr)) {
      if (*failed == kEofError) break;
      if (*failed == kTimedOutError) {
        exchange.outcome = Outcome::kNoAnswerInTime;
        exchange.error = noAnswer;
        return exchange;
      }
      // A connection reset after the answer (the agent closed without
      // reading all of the request) ends it like a close.
      if (sendFailed || !answer.empty()) break;
      exchange.error = "reading from " + path + " failed: " + *failed;
      return exchange;
    }
    if (answer.size() > kMostAnswerBytes) {
      exchange.error = "the answer from " + path + " is too long";
      return exchange;
    }
  }
  if (sendFailed && answer.empty()) {
    exchange.error = "the agent at " + path + " closed the connection: " + *sendFailed;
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
