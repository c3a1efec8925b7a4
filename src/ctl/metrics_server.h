// The metrics endpoint (NAS_METRICS_ADDR): GET /metrics in the Prometheus
// text format and GET /healthz ("ok" while the agent makes progress, 503
// otherwise); every other request gets 404. Served by libmicrohttpd on a
// thread of its own, with few connections, a small memory limit per
// connection (the request's headers must fit) and a timeout for idle ones.
//
// Created once at start-up and kept until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent.h"
#include "ctl/progress_watch.h"
#include "platform/error_text.h"

struct MHD_Daemon;

namespace nas {

inline constexpr unsigned kMostMetricsConnections = 8;

class MetricsServer {
 public:
  MetricsServer(Agent& agent, const ProgressWatch& progress) : agent_(agent), progress_(progress) {}
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `host` (an IP address) and `port` and serves from now on; the
  // plain line saying why it could not, if so.
  [[nodiscard]] ErrorText start(const std::string& host, std::uint16_t port);

  // The answer to one request: status and body.
  struct Answer {
    unsigned status;
    std::string body;
    const char* contentType;
  };
  Answer answer(const std::string& method, const std::string& path);

 private:
  Agent& agent_;
  const ProgressWatch& progress_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace nas
