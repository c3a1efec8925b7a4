// The metrics endpoint (NAS_METRICS_ADDR): GET /metrics in the Prometheus
// text format and GET /healthz ("ok" while the agent makes progress, 503
// otherwise); every other request gets 404. Served by libmicrohttpd on a
// thread of its own, with few connections (and fewer from one client
// address), a small memory limit per connection (the request's headers must
// fit), and kMetricsRequestSeconds for each request, from the connection's
// opening or the previous answer to the end of the answer, however slowly a
// client keeps sending: a few slow clients cannot hold every place.
//
// An answer never waits for the device table: a scrape counts it only when
// it is free within kMetricsTablePatience, and otherwise shows the figures
// last counted, marked so.
//
// Created once at start-up and kept until the process ends (a test may end
// it); its members are used only by libmicrohttpd's thread and the deadline
// thread, under their own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "agent.h"
#include "ctl/progress_watch.h"
#include "ctl/status_answer.h"
#include "platform/error_text.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace nas {

inline constexpr unsigned kMostMetricsConnections = 8;
inline constexpr unsigned kMostMetricsConnectionsPerAddress = 4;
inline constexpr std::chrono::seconds kMetricsRequestSeconds{5};
inline constexpr std::chrono::milliseconds kMetricsTablePatience{5};

class MetricsServer {
 public:
  MetricsServer(Agent& agent, const ProgressWatch& progress) : agent_(agent), progress_(progress) {}
  ~MetricsServer();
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

  // libmicrohttpd's word on a connection: opened (its socket), done with a
  // request, closed.
  void connectionOpened(MHD_Connection* connection, int fd);
  void requestDone(MHD_Connection* connection);
  void connectionClosed(MHD_Connection* connection);

 private:
  // Ends each connection whose deadline passed, by shutting its socket:
  // libmicrohttpd then closes it as a connection the client closed.
  void enforceDeadlines();

  Agent& agent_;
  const ProgressWatch& progress_;
  MHD_Daemon* daemon_ = nullptr;

  std::mutex figuresMutex_;
  std::optional<TableFigures> lastFigures_;

  struct Open {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    bool cut = false;
  };
  std::mutex connectionsMutex_;
  std::condition_variable connectionsChanged_;
  std::unordered_map<MHD_Connection*, Open> connections_;
  bool stopping_ = false;
  std::thread deadlines_;
};

}  // namespace nas
