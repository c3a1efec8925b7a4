// Opening a TCP connection to host:port, name lookup included in the time
// limit.
//
// getaddrinfo() cannot be bounded, so a lookup that may block runs on a
// helper thread of its own; when the limit passes first, the helper is left
// to finish in the background and its answer is dropped.
//
// Free function; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/socket_io.h"

namespace nas {

struct TcpConnectResult {
  Socket socket;      // valid on success; non-blocking, TCP_NODELAY set
  std::string error;  // on failure, e.g. "connect 127.0.0.1:1883: Connection refused"
};

// Tries every address of `host` in turn until one accepts. Without a deadline
// only `cancel` ends the wait.
[[nodiscard]] TcpConnectResult tcpConnect(const std::string& host, std::uint16_t port,
                                          Deadline deadline, const CancelSignal* cancel);

}  // namespace nas
