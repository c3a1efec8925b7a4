// The byte stream of one broker connection: the connected socket itself, or
// a TLS session over it. Plain, its sends and receives are exactly those of
// socket_io.h.
//
// Owns the socket (and the session). Movable, not copyable. One reader and
// any number of writers may use it at once (the writers taking turns, as on
// a plain socket, so that packets do not interleave); close() and moving it
// belong to its owner alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/socket_io.h"
#include "platform/net/tls_session.h"

namespace nas {

class Transport {
 public:
  Transport() = default;
  explicit Transport(Socket socket) : socket_(std::move(socket)) {}
  Transport(Socket socket, std::unique_ptr<TlsSession> tls)
      : socket_(std::move(socket)), tls_(std::move(tls)) {}

  bool valid() const { return socket_.valid(); }
  int fd() const { return socket_.fd(); }
  void close() {
    tls_.reset();
    socket_.close();
  }

  [[nodiscard]] ErrorText sendAll(std::string_view data, Deadline deadline,
                                  const CancelSignal* cancel) {
    if (tls_) return tls_->sendAll(data, deadline, cancel);
    return nas::sendAll(socket_.fd(), data, deadline, cancel);
  }

  [[nodiscard]] ErrorText receiveSome(std::string& buffer, Deadline deadline,
                                      const CancelSignal* cancel) {
    if (tls_) return tls_->receiveSome(buffer, deadline, cancel);
    return nas::receiveSome(socket_.fd(), buffer, deadline, cancel);
  }

 private:
  // Declared first, destroyed last: the session still names its descriptor.
  Socket socket_;
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace nas
