// A status page for a demo site, served over plain HTTP on 127.0.0.1: every
// client and device with its state at the router (on the LAN, IP, portal
// session) and what the agent last did to it (portal authentication, kick),
// as the fake peers saw it, plus the site's recent happenings.
//
//   GET /             the page; it reloads its content every two seconds
//   GET /live         the page's content alone (what the page reloads)
//   GET /status.json  the same as JSON
//
// What the agent did is learnt by watching the portal's and the router's
// records: each portal request and each accepted kick call is stamped with
// the time it was noticed (a background thread looks four times a second).
// A kick call names only a session id; it is put down to the MAC of the
// one-MAC session search that came before it, which is how the agent makes
// them.
//
// Has internal synchronization; may be used from any thread. The site and
// the life must outlive the page.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/demo_life.h"
#include "sim/http_peer.h"
#include "sim/site.h"

namespace sim {

// One device as the page shows it.
struct DeviceStatus {
  using TimePoint = std::chrono::system_clock::time_point;

  std::string mac;
  std::string client;   // "" when no client of the cloud lists it
  bool online = false;  // on the router's LAN
  std::string ip;       // as the router lists it ("" when none or offline)
  std::string hostname;
  std::optional<std::int64_t> sessionId;  // the router's portal session
  std::optional<TimePoint> lastAuth;      // the agent's last portal request for it
  bool lastAuthAccepted = false;
  int auths = 0;
  std::optional<TimePoint> lastKick;  // the agent's last kick of one of its sessions
  int kicks = 0;
};

struct SiteStatus {
  std::chrono::system_clock::time_point at;
  std::vector<CloudClient> clients;
  std::vector<DeviceStatus> devices;  // the clients' devices in roster order, then the rest
  std::vector<Happening> happenings;
  std::size_t routerLogins = 0;
  std::size_t routerCalls = 0;
  std::size_t portalRequests = 0;
  std::size_t cloudRequests = 0;
};

// The page, its content and the JSON for a status; pure functions.
std::string statusPageHtml(const SiteStatus& status);
std::string statusContentHtml(const SiteStatus& status);
std::string statusJson(const SiteStatus& status);

class StatusPage {
 public:
  // Serves on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error
  // when the port cannot be bound.
  StatusPage(Site& site, const DemoLife& life, int port = 0);
  ~StatusPage();

  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;

  std::string url() const { return peer_.baseUrl() + "/"; }
  int port() const { return peer_.port(); }

  // Takes in what the peers recorded since the last look, at once.
  void notice();
  SiteStatus status();
  // How often a browser reloaded the content (GET /live) so far.
  std::size_t contentReloads() const { return contentReloads_.load(); }

 private:
  struct Activity {
    std::optional<DeviceStatus::TimePoint> lastAuth;
    bool lastAuthAccepted = false;
    int auths = 0;
    std::optional<DeviceStatus::TimePoint> lastKick;
    int kicks = 0;
  };

  void watch();

  Site& site_;
  const DemoLife& life_;

  std::mutex mutex_;
  std::map<std::string, Activity> activity_;  // by MAC
  std::size_t portalSeen_ = 0;
  std::size_t callsSeen_ = 0;
  std::string lastSearchedMac_;
  std::atomic<std::size_t> contentReloads_{0};

  std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;
  std::thread watcher_;
  HttpPeer peer_;  // last: stopped before the state its handlers use goes away
};

}  // namespace sim
