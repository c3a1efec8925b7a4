// An event's kicks at the scale of a large client, in process: the agent's
// own event handler, device table and router session against the simulated
// router over real TLS, each call answered after D ms as a router's web API
// answers.
//
//  - one event dropping N devices, NAS_ROUTER_CONCURRENCY C: the time from
//    handing the event to the handler until it returns (its last kick
//    answered), against two floors measured beside it: 2 calls x N x D / C,
//    and a bare libcurl multi loop making the same 2 x N calls C at a time;
//  - the longest any transaction held the device table meanwhile (its
//    holder looked at without pause, and a probe transaction timed every
//    millisecond);
//  - a router that accepts and never answers, one event dropping M devices:
//    how long until the event is done (three failures in a row end it), and
//    the longest table hold meanwhile.
//
// The agent's log lines go to /dev/null while it works.
//
//   nas_bench_kicks [--sizes=200,2000] [--delay-ms=20] [--concurrency=4]
//                   [--dead-devices=1000] [--dead-concurrency=1]
//                   [--rows-file=PATH]
//
// Exits 0 when every phase ran; goals never decide the exit status.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "bench/agent_config.h"
#include "bench/phase_clock.h"
#include "bench/quiet_stderr.h"
#include "bench/result_rows.h"
#include "cloud/event_handler.h"
#include "router/router_call.h"
#include "sim/site.h"

namespace {

using bench::Clock;
using bench::secondsSince;
using namespace std::chrono_literals;

struct Options {
  std::vector<std::size_t> sizes{200, 2000};
  int delayMs = 20;
  std::size_t concurrency = 4;
  std::size_t deadDevices = 1000;
  std::size_t deadConcurrency = 1;
  std::string rowsFile;
};

std::string macFor(std::size_t i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:%02zx:%02zx:%02zx:00:01", (i >> 16) & 0xff, (i >> 8) & 0xff,
                i & 0xff);
  return text;
}

// One client holding `count` devices, each with an authenticated session.
void giveClient(sim::Site& site, nas::Agent& agent, std::size_t count) {
  const std::string expiry = sim::expiryText(24h);
  std::vector<sim::AuthSession> sessions;
  agent.table.update([&](nas::DeviceTable::Transaction& tx) {
    for (std::size_t i = 0; i < count; ++i) {
      nas::Device device{false, false, "big-client", "", macFor(i), "pw", expiry};
      tx.storeDevice(device.Mac, device);
      sessions.push_back({0, macFor(i), "big-client", "10.0.0.1"});
    }
    return true;
  });
  site.router().setSessions(std::move(sessions));
}

// The longest any transaction held the table while it lives, as two
// threads of its own see it: one looks at the table's holder without pause,
// the other times a probe transaction every millisecond (how long it waited
// for the table, its own short hold included).
class HoldWatch {
 public:
  explicit HoldWatch(nas::DeviceTable& table)
      : watch_([this, &table] {
          ++started_;
          while (!stop_) {
            if (std::optional<nas::DeviceTable::Holder> holder = table.holder())
              if (holder->name != kProbe) note(secondsSince(holder->since));
          }
        }),
        probe_([this, &table] {
          ++started_;
          while (!stop_) {
            const auto start = Clock::now();
            table.update(kProbe, [](nas::DeviceTable::Transaction&) { return true; });
            note(secondsSince(start));
            std::this_thread::sleep_for(1ms);
          }
        }) {
    // Watching before the event starts: its removal comes at once.
    while (started_ < 2) std::this_thread::yield();
  }
  ~HoldWatch() { end(); }
  double end() {
    stop_ = true;
    if (watch_.joinable()) watch_.join();
    if (probe_.joinable()) probe_.join();
    return longest_;
  }

 private:
  static constexpr const char* kProbe = "bench: probe";
  void note(double seconds) {
    double seen = longest_.load();
    while (seconds > seen && !longest_.compare_exchange_weak(seen, seconds)) {
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<double> longest_{0};
  std::thread watch_;
  std::thread probe_;
};

// The floor for calls that overlap: bare libcurl's multi interface keeping
// `concurrency` POSTs in flight on kept-alive connections, with no work
// between them.
double bareMultiPostSeconds(const std::string& url, const std::string& cookie,
                            const std::vector<std::string>& bodies, std::size_t concurrency,
                            const std::string& caFile) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(concurrency));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(concurrency));
  auto discard = +[](char*, size_t size, size_t count, void*) { return size * count; };
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json; charset=UTF-8");
  headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
  std::vector<CURL*> idle;
  std::size_t next = 0, inFlight = 0;
  const auto start = Clock::now();
  while (next < bodies.size() || inFlight > 0) {
    while (next < bodies.size() && inFlight < concurrency) {
      CURL* easy = nullptr;
      if (idle.empty()) {
        easy = curl_easy_init();
      } else {
        easy = idle.back();
        idle.pop_back();
      }
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodies[next++].c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
      curl_multi_add_handle(multi, easy);
      ++inFlight;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    bool ended = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      curl_multi_remove_handle(multi, easy);
      idle.push_back(easy);
      --inFlight;
      ended = true;
    }
    if (!ended && inFlight > 0) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  const double seconds = secondsSince(start);
  curl_multi_cleanup(multi);
  for (CURL* easy : idle) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return seconds;
}

nas::Config configFor(const sim::Site& site, std::size_t concurrency) {
  nas::Config config = bench::agentConfigFor(site);
  config.router_concurrency = concurrency;
  return config;
}

bool kickRows(const Options& options, std::size_t devices, std::size_t concurrency,
              bench::RowFile& rows) {
  sim::SiteOptions siteOptions;
  siteOptions.routerTls = true;
  sim::Site site(siteOptions);
  setenv("SSL_CERT_FILE", site.caFile().c_str(), 1);
  nas::Agent agent(configFor(site, concurrency));
  nas::createDeviceIndexes(agent.table);
  giveClient(site, agent, devices);
  // Logged in before the clock starts, as a running agent is.
  const std::optional<std::string> key = nas::getRouterSessKey(agent.router);
  if (!key) {
    std::cerr << "kicks: no router login\n";
    return false;
  }
  site.router().setDelay("*", std::chrono::milliseconds(options.delayMs));

  double eventSeconds = 0;
  double longestHold = 0;
  {
    bench::QuietStderr quiet;
    HoldWatch watch(agent.table);
    const auto start = Clock::now();
    nas::messagePubHandler(agent, R"({"name":"big-client","mac":[]})");
    eventSeconds = secondsSince(start);
    longestHold = watch.end();
  }
  const std::size_t kicked = site.router().callsTo("ppp_online/kick").size();
  const std::size_t left = site.router().sessions().size();

  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < devices; ++i) {
    bodies.push_back(nas::callBody("show", "ppp_online", nas::authUsersParam(macFor(i))));
    bodies.push_back(nas::callBody("kick", "ppp_online", nas::kickParam(1001 + std::int64_t(i))));
  }
  const double bare = bareMultiPostSeconds(site.router().baseUrl() + "/Action/call",
                                           "sess_key=" + *key, bodies, concurrency, site.caFile());
  const double floorSeconds =
      2.0 * double(devices) * options.delayMs / 1000.0 / double(concurrency);
  const double anchor = std::max(bare, floorSeconds);
  const double goal = concurrency == 1 ? 1.1 : 1.25;
  const std::string shape = "one event dropping " + std::to_string(devices) + " devices, router " +
                            std::to_string(options.delayMs) + " ms a call, " +
                            std::to_string(concurrency) + " at once";
  char goalText[16];
  std::snprintf(goalText, sizeof goalText, "<= %.2fx", goal);
  rows.add({shape + ": event to last kick", bench::seconds(eventSeconds),
            "bare multi loop " + bench::seconds(bare) + "; 2 x N x delay / C " +
                bench::seconds(floorSeconds),
            bench::times(eventSeconds / anchor), goalText,
            bench::verdict(eventSeconds / anchor <= goal)});
  rows.add({shape + ": longest table hold", bench::seconds(longestHold), "", "", "<= 10 ms",
            bench::verdict(longestHold <= 0.010)});
  std::cerr << "kicks: " << kicked << " kick calls, " << left << " sessions left, at most "
            << site.router().mostCallsAtOnce() << " calls at once at the router\n";
  const bool ran = kicked == devices && left == 0;
  if (!ran) std::cerr << "kicks: " << kicked << " of " << devices << " kicked\n";
  return ran;
}

bool deadRouterRows(const Options& options, bench::RowFile& rows) {
  sim::SiteOptions siteOptions;
  siteOptions.routerTls = true;
  sim::Site site(siteOptions);
  setenv("SSL_CERT_FILE", site.caFile().c_str(), 1);
  nas::Agent agent(configFor(site, options.deadConcurrency));
  nas::createDeviceIndexes(agent.table);
  giveClient(site, agent, options.deadDevices);
  if (!nas::getRouterSessKey(agent.router)) {
    std::cerr << "dead router: no router login\n";
    return false;
  }
  site.router().setNeverAnswer(true);

  double eventSeconds = 0;
  double longestHold = 0;
  {
    bench::QuietStderr quiet;
    HoldWatch watch(agent.table);
    const auto start = Clock::now();
    nas::messagePubHandler(agent, R"({"name":"big-client","mac":[]})");
    eventSeconds = secondsSince(start);
    longestHold = watch.end();
  }
  site.router().setNeverAnswer(false);
  const std::size_t pending = agent.kicks.figures().pending;

  const std::string shape = "router that never answers, one event dropping " +
                            std::to_string(options.deadDevices) + " devices, " +
                            std::to_string(options.deadConcurrency) + " at once";
  rows.add({shape + ": event done", bench::seconds(eventSeconds), "", "", "<= 100 s",
            bench::verdict(eventSeconds <= 100)});
  rows.add({shape + ": longest table hold", bench::seconds(longestHold), "", "", "<= 10 ms",
            bench::verdict(longestHold <= 0.010)});
  const bool ran = pending == options.deadDevices;
  if (!ran) std::cerr << "dead router: " << pending << " pending\n";
  return ran;
}

std::size_t numberAfter(const std::string& arg, std::size_t prefix) {
  return std::stoul(arg.substr(prefix));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--sizes=", 0) == 0) {
      options.sizes.clear();
      std::stringstream list(arg.substr(8));
      for (std::string size; std::getline(list, size, ',');)
        options.sizes.push_back(std::max<std::size_t>(1, std::stoul(size)));
    } else if (arg.rfind("--delay-ms=", 0) == 0) {
      options.delayMs = static_cast<int>(numberAfter(arg, 11));
    } else if (arg.rfind("--concurrency=", 0) == 0) {
      options.concurrency = std::clamp<std::size_t>(numberAfter(arg, 14), 1, 16);
    } else if (arg.rfind("--dead-devices=", 0) == 0) {
      options.deadDevices = numberAfter(arg, 15);
    } else if (arg.rfind("--dead-concurrency=", 0) == 0) {
      options.deadConcurrency = std::clamp<std::size_t>(numberAfter(arg, 19), 1, 16);
    } else if (arg.rfind("--rows-file=", 0) == 0) {
      options.rowsFile = arg.substr(12);
    } else {
      std::cerr << "usage: nas_bench_kicks [--sizes=N,...] [--delay-ms=N] [--concurrency=N]"
                   " [--dead-devices=N] [--dead-concurrency=N] [--rows-file=PATH]\n";
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench::RowFile rows(options.rowsFile);
  bool allRan = true;
  for (std::size_t devices : options.sizes) {
    allRan = kickRows(options, devices, options.concurrency, rows) && allRan;
    allRan = kickRows(options, devices, 1, rows) && allRan;
  }
  allRan = deadRouterRows(options, rows) && allRan;
  return allRan ? 0 : 1;
}
