#include "platform/net/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace nas {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Shared by the caller and the lookup helper; whoever lets go last frees it.
struct Lookup {
  std::string host;
  std::string service;
  std::mutex mutex;
  AddrInfoList result;
  int status = EAI_AGAIN;
  Socket done{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// The lookup helper's body; owns the reference it is given.
void* lookUp(void* given) {
  std::unique_ptr<std::shared_ptr<Lookup>> owned(static_cast<std::shared_ptr<Lookup>*>(given));
  Lookup& lookup = **owned;
  addrinfo hints = streamHints(AI_NUMERICSERV | AI_ADDRCONFIG);
  addrinfo* list = nullptr;
  int status = getaddrinfo(lookup.host.c_str(), lookup.service.c_str(), &hints, &list);
  std::lock_guard lock(lookup.mutex);
  lookup.status = status;
  lookup.result.reset(list);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(lookup.done.fd(), &one, sizeof one);
  return nullptr;
}

struct Resolved {
  AddrInfoList list;
  std::string error;
};

Resolved resolve(const std::string& host, std::uint16_t port, Deadline deadline,
                 const CancelSignal* cancel) {
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  addrinfo numeric = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  if (getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0)
    return {AddrInfoList(found), ""};

  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  if (!lookup->done.valid()) return {nullptr, "lookup " + host + ": " + errnoText(errno)};
  // The lookup thread is born detached: a process that ends while a lookup
  // is under way leaves no thread behind unjoined, not even one that ended
  // before std::thread's detach() would have been reached.
  auto* helperLookup = new std::shared_ptr<Lookup>(lookup);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t helper;
  const int created = pthread_create(&helper, &attributes, &lookUp, helperLookup);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    delete helperLookup;
    return {nullptr, "lookup " + host + ": " + errnoText(created)};
  }

  if (auto error = waitReady(lookup->done.fd(), POLLIN, deadline, cancel))
    return {nullptr, "lookup " + host + ": " + *error};
  std::lock_guard lock(lookup->mutex);
  if (lookup->status != 0) return {nullptr, "lookup " + host + ": " + gai_strerror(lookup->status)};
  return {std::move(lookup->result), ""};
}

std::string addressText(const addrinfo& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (address.ai_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(address.ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.ai_addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  port = ntohs(in6->sin6_port);
  // Appended rather than `"[" + std::string(text) + ...`: GCC 12 reports a
  // false -Wrestrict on that operator+ in an optimised build (GCC bug 105329).
  std::string out = "[";
  out.append(text).append("]:").append(std::to_string(port));
  return out;
}

}  // namespace

TcpConnectResult tcpConnect(const std::string& host, std::uint16_t port, Deadline deadline,
                            const CancelSignal* cancel) {
  Resolved resolved = resolve(host, port, deadline, cancel);
  if (!resolved.list) return {Socket(), resolved.error};

  std::string error = "lookup " + host + ": no address";
  for (addrinfo* address = resolved.list.get(); address; address = address->ai_next) {
    std::string where = "connect " + addressText(*address) + ": ";
    Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address->ai_protocol));
    if (!socket.valid()) {
      error = where + errnoText(errno);
      continue;
    }
    if (::connect(socket.fd(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = where + errnoText(errno);
        continue;
      }
      if (auto waitError = waitReady(socket.fd(), POLLOUT, deadline, cancel)) {
        error = where + *waitError;
        if (*waitError == kTimedOutError || *waitError == kCancelledError) break;
        continue;
      }
      int socketError = 0;
      socklen_t size = sizeof socketError;
      getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &socketError, &size);
      if (socketError != 0) {
        error = where + errnoText(socketError);
        continue;
      }
    }
    int on = 1;
    setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {std::move(socket), ""};
  }
  return {Socket(), error};
}

}  // namespace nas
