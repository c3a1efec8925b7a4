#include "ctl/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "ctl/metrics_text.h"

namespace nas {
namespace {

constexpr std::size_t kConnectionMemoryBytes = 32 * 1024;
constexpr unsigned kIdleSeconds = 10;
constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, size_t* uploadBytes,
                  void** /*state*/) {
  // Nothing is read from a body: what a client uploads is dropped.
  *uploadBytes = 0;
  MetricsServer::Answer answer = static_cast<MetricsServer*>(self)->answer(method, url);
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

MetricsServer::Answer MetricsServer::answer(const std::string& method, const std::string& path) {
  if (method == "GET" && path == "/metrics") return {200, metricsText(agent_), kExposition};
  if (method == "GET" && path == "/healthz") {
    if (progress_.progressing()) return {200, "ok\n", kTextPlain};
    return {503, "stalled\n", kTextPlain};
  }
  return {404, "not found\n", kTextPlain};
}

ErrorText MetricsServer::start(const std::string& host, std::uint16_t port) {
  sockaddr_storage address{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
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
  daemon_ =
      MHD_start_daemon(flags, port, nullptr, nullptr, &handle, this, MHD_OPTION_SOCK_ADDR,
                       reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT,
                       kMostMetricsConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "metrics not served: cannot listen on " + shown + ":" + std::to_string(port);
  }
  return std::nullopt;
}

}  // namespace nas
