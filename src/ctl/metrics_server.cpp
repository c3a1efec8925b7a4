/*
 * Answers HTTP requests on libmicrohttpd's thread and cuts overlong connections from a second
 * thread, which sleeps until the nearest deadline. The free functions at the top are the daemon's
 * callbacks: each gets the server back from its void pointer and passes the event on. Opening,
 * answering and closing a connection update one map of sockets and deadlines, which the second
 * thread walks under the same mutex. start() runs both threads, and the destructor ends the daemon
 * first, then the deadline thread.
 */
#include "ctl/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "ctl/metrics_text.h"

namespace nas {
namespace {

// Has to stay a size_t: it goes through MHD_start_daemon's variable arguments, where libmicrohttpd
// reads this option as that type.
constexpr std::size_t kConnectionMemoryBytes = 32 * 1024;
constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, size_t* uploadBytes,
                  void** /*state*/) {
  // Nothing is read from a body: what a client uploads is dropped.
  *uploadBytes = 0;
  MetricsServer::Answer answer = static_cast<MetricsServer*>(self)->answer(method, url);
  // The body is a local string that dies on return, before the answer is sent, so libmicrohttpd
  // must take its own copy.
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  // MHD_NO makes libmicrohttpd close the connection without an answer.
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  // Gives up only this function's reference; a queued response stays alive through the
  // connection's own until it is sent.
  MHD_destroy_response(response);
  return queued;
}

void noteConnection(void* self, MHD_Connection* connection, void** /*socketContext*/,
                    MHD_ConnectionNotificationCode what) {
  auto* server = static_cast<MetricsServer*>(self);
  if (what == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) server->connectionOpened(connection, info->connect_fd);
  } else {
    server->connectionClosed(connection);
  }
}

void noteRequestDone(void* self, MHD_Connection* connection, void** /*state*/,
                     MHD_RequestTerminationCode how) {
  // Other endings, such as an error or a timeout, earn the connection no new time.
  if (how == MHD_REQUEST_TERMINATED_COMPLETED_OK)
    static_cast<MetricsServer*>(self)->requestDone(connection);
}

}  // namespace

// Stopping the daemon first matters: connections it closes still call connectionClosed, which
// needs the map and the mutex. The flag is set under the lock so that the deadline thread cannot
// miss it between testing it and going to sleep. That thread also runs when listening failed, so
// its join does not depend on daemon_.
MetricsServer::~MetricsServer() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  {
    std::lock_guard lock(connectionsMutex_);
    stopping_ = true;
  }
  connectionsChanged_.notify_all();
  if (deadlines_.joinable()) deadlines_.join();
}

MetricsServer::Answer MetricsServer::answer(const std::string& method, const std::string& path) {
  if (method == "GET" && path == "/metrics") {
    // Figures are empty when the table was not free in time. `counted` is taken before the stored
    // figures replace them, since has_value() would then no longer tell the two cases apart.
    std::optional<TableFigures> figures = countTable(agent_.table, kMetricsTablePatience);
    const bool counted = figures.has_value();
    {
      std::lock_guard lock(figuresMutex_);
      if (counted)
        lastFigures_ = figures;
      else
        figures = lastFigures_;
    }
    // Still 200 when the table was held. Before any successful count the figures stay empty, and
    // the text leaves the device gauges out.
    return {200, metricsText(agent_, figures, !counted), kExposition};
  }
  if (method == "GET" && path == "/healthz") {
    if (progress_.progressing()) return {200, "ok\n", kTextPlain};
    return {503, "stalled\n", kTextPlain};
  }
  return {404, "not found\n", kTextPlain};
}

void MetricsServer::connectionOpened(MHD_Connection* connection, int fd) {
  {
    std::lock_guard lock(connectionsMutex_);
    connections_[connection] = {fd, std::chrono::steady_clock::now() + kMetricsRequestSeconds};
  }
  // With no connection left to time, the deadline thread sleeps without a limit, so a new one has
  // to wake it.
  connectionsChanged_.notify_all();
}

// Needs no wake-up, as the deadline only moves later: the thread wakes at the old time, finds
// nothing due and sleeps on. A connection already cut is not renewed, because its socket is shut.
void MetricsServer::requestDone(MHD_Connection* connection) {
  // A kept-alive connection's next request has its own time.
  std::lock_guard lock(connectionsMutex_);
  if (auto open = connections_.find(connection); open != connections_.end() && !open->second.cut)
    open->second.deadline = std::chrono::steady_clock::now() + kMetricsRequestSeconds;
}

void MetricsServer::connectionClosed(MHD_Connection* connection) {
  // Before libmicrohttpd closes the socket: once it is gone from here, its
  // number, which may come back with the next connection, is never shut.
  std::lock_guard lock(connectionsMutex_);
  connections_.erase(connection);
}

void MetricsServer::enforceDeadlines() {
  std::unique_lock lock(connectionsMutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& [connection, open] : connections_) {
      // A cut connection stays in the map until libmicrohttpd reports it closed; its past deadline
      // must neither shut it again nor set the next wake-up.
      if (open.cut) continue;
      if (open.deadline <= now) {
        // Shut but not closed, since the descriptor belongs to libmicrohttpd. Holding the lock
        // keeps connectionClosed waiting, so the number cannot pass to another connection
        // meanwhile.
        shutdown(open.fd, SHUT_RDWR);
        open.cut = true;
      } else {
        next = std::min(next, open.deadline);
      }
    }
    // Deadlines at 5 s and 7 s give a wake-up at 5, one cut, then a sleep until 7. An early
    // wake-up only repeats the pass.
    if (next == std::chrono::steady_clock::time_point::max())
      connectionsChanged_.wait(lock);
    else
      connectionsChanged_.wait_until(lock, next);
  }
}

// To be called once per object: assigning to deadlines_ while it holds a running thread would end
// the process.
ErrorText MetricsServer::start(const std::string& host, std::uint16_t port) {
  sockaddr_storage address{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  // A colon occurs in IPv6 addresses and never in dotted IPv4 ones, so it picks the family.
  if (host.find(':') != std::string::npos) {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &ipv6->sin6_addr);
    flags |= MHD_USE_IPv6;
  } else {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &ipv4->sin_addr);
  }
  deadlines_ = std::thread([this] { enforceDeadlines(); });
  // Idle connections go at the same deadline; the deadline thread ends the
  // ones that keep sending.
  const auto seconds = static_cast<unsigned>(kMetricsRequestSeconds.count());
  // The address option decides where the daemon binds. Each option is followed by its values in
  // the type libmicrohttpd expects, and MHD_OPTION_END must close the list.
  daemon_ = MHD_start_daemon(flags, port, nullptr, nullptr, &handle, this, MHD_OPTION_SOCK_ADDR,
                             reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT,
                             kMostMetricsConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                             kMostMetricsConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
                             seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
                             MHD_OPTION_NOTIFY_CONNECTION, &noteConnection, this,
                             MHD_OPTION_NOTIFY_COMPLETED, &noteRequestDone, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    // Brackets keep the port apart from an IPv6 address: ::1 and 9100 show as [::1]:9100.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "metrics not served: cannot listen on " + shown + ":" + std::to_string(port);
  }
  return std::nullopt;
}

}  // namespace nas
