// nas-agentctl as the tests run it (the binary built with them, pointed at a
// control socket through NAS_CONTROL_SOCKET), and a raw exchange over a
// control socket for requests the tool never sends.
//
// Free functions; safe to call from any thread. Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/captured_run.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

inline CapturedRun runAgentctl(const std::vector<std::string>& args,
                               std::map<std::string, std::string> environment,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::vector<std::string> argv{NAS_AGENTCTL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!environment.count("PATH")) environment["PATH"] = "/usr/bin:/bin";
  return runToEnd(argv, environment, timeout);
}

inline CapturedRun agentctlAt(const std::string& socketPath, const std::vector<std::string>& args) {
  return runAgentctl(args, {{"NAS_CONTROL_SOCKET", socketPath}});
}

// A connection to the unix stream socket at `path`; -1 when none.
inline int connectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends on `fd` until it closes; nothing when it has not
// closed within `timeout`.
inline std::optional<std::string> readToClose(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return got;  // reset by the peer: what came is all
    if (n == 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends `bytes` as they are, closes the sending side, and returns what the
// agent answered before it closed; nothing when it did not connect or did
// not close in time.
inline std::optional<std::string> rawExchange(const std::string& path, const std::string& bytes,
                                              std::chrono::milliseconds timeout) {
  const int fd = connectUnix(path);
  if (fd < 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the agent may close early on an overlong request
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::optional<std::string> answer = readToClose(fd, timeout);
  close(fd);
  return answer;
}

}  // namespace nas::testing
