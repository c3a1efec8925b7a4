// The check's portal sweep at the scale of a large site, in process: the
// agent's own sweep and device table against the simulated portal over real
// TLS, with an answer delay as an internet round trip gives one.
//
//  - the sweep of N devices to authenticate, portal answering after D ms,
//    concurrency C, against two floors: N x D / C, and a bare libcurl multi
//    loop with the same concurrency over the same requests, measured in the
//    same run on the same portal;
//  - an event handled while that sweep runs (it kicks a device not yet
//    sent): the time from handing it to the handler to its end, kick line
//    and router search included;
//  - a portal that accepts and never answers, M devices: how long the sweep
//    runs, and the longest any transaction waited for the table meanwhile
//    (a probe transaction every millisecond).
//
// The agent's log lines go to /dev/null while it works.
//
//   nas_bench_sweep [--devices=10000] [--delay-ms=20] [--concurrency=8]
//                   [--dead-devices=1000] [--rows-file=PATH]
//
// Exits 0 when every phase ran; goals never decide the exit status.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "bench/agent_config.h"
#include "bench/bare_multi.h"
#include "bench/quiet_stderr.h"
#include "bench/result_rows.h"
#include "check/portal_request.h"
#include "check/portal_sweep.h"
#include "cloud/event_handler.h"
#include "sim/site.h"

namespace {

using bench::Clock;
using bench::secondsSince;
using namespace std::chrono_literals;

struct Options {
  std::size_t devices = 10000;
  int delayMs = 20;
  std::size_t concurrency = 8;
  std::size_t deadDevices = 1000;
  std::string rowsFile;
};

std::string macFor(std::size_t i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:%02zx:%02zx:%02zx:00:01", (i >> 16) & 0xff, (i >> 8) & 0xff,
                i & 0xff);
  return text;
}

// `count` devices online with an IP and not authenticated, one client each.
void storeOnline(nas::Agent& agent, std::size_t count) {
  const std::string expiry = sim::expiryText(24h);
  agent.table.update([&](nas::DeviceTable::Transaction& tx) {
    for (std::size_t i = 0; i < count; ++i) {
      nas::Device device{false,
                         true,
                         "client-" + std::to_string(i),
                         "10." + std::to_string((i >> 16) & 0xff) + "." +
                             std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff),
                         macFor(i),
                         "pw-" + std::to_string(i),
                         expiry};
      tx.storeDevice(device.Mac, device);
    }
    return true;
  });
}

bool sweepRows(const Options& options, bench::RowFile& rows) {
  sim::Site site;
  setenv("SSL_CERT_FILE", site.caFile().c_str(), 1);
  site.portal().setDelay(std::chrono::milliseconds(options.delayMs));
  nas::Agent agent(bench::agentConfigFor(site, options.concurrency));
  nas::createDeviceIndexes(agent.table);
  storeOnline(agent, options.devices);

  // The event comes a third of the way into the floor's time (3 s at 10,000
  // devices, 20 ms, 8 at once) and kicks the last device, not yet sent.
  const double floorSeconds =
      double(options.devices) * options.delayMs / 1000.0 / double(options.concurrency);
  const std::size_t victim = options.devices - 1;
  const std::string event = R"({"name":"client-)" + std::to_string(victim) + R"(","mac":[]})";
  double eventSeconds = -1;
  bool eventDuringSweep = false;
  std::atomic<bool> sweeping{true};
  nas::CheckSummary outcome;
  double sweepSeconds = 0;
  {
    bench::QuietStderr quiet;
    const auto start = Clock::now();
    std::thread eventThread([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(floorSeconds / 3));
      const auto published = Clock::now();
      nas::messagePubHandler(agent, event);
      eventSeconds = secondsSince(published);
      eventDuringSweep = sweeping;
    });
    outcome = nas::authenticateOnlineDevices(agent);
    sweepSeconds = secondsSince(start);
    sweeping = false;
    eventThread.join();
  }

  std::vector<std::string> urls;
  for (std::size_t i = 0; i + 1 < options.devices; ++i) {
    nas::PortalAuth authentication = nas::auth(agent.config, "client-" + std::to_string(i),
                                               "pw-" + std::to_string(i), "10.0.0.1", macFor(i));
    urls.push_back(authentication.request.url);
  }
  const double bare = bench::bareMultiSeconds(urls, options.concurrency, site.caFile());

  const std::string shape = std::to_string(options.devices) + " devices, portal " +
                            std::to_string(options.delayMs) + " ms, " +
                            std::to_string(options.concurrency) + " at once";
  const double anchor = std::max(bare, floorSeconds);
  rows.add({"portal sweep, " + shape, bench::seconds(sweepSeconds),
            "bare multi loop " + bench::seconds(bare) + "; N x delay / C " +
                bench::seconds(floorSeconds),
            bench::times(sweepSeconds / anchor), "<= 1.25x",
            bench::verdict(sweepSeconds / anchor <= 1.25)});
  rows.add(
      {"event during that sweep, kicking a device not yet sent: handled (kick line and "
       "router search)",
       bench::seconds(eventSeconds), "", "", "<= 0.25 s",
       bench::verdict(eventDuringSweep && eventSeconds <= 0.25)});
  std::cerr << "sweep: " << outcome.requestsSent << " sent, " << outcome.requestsFailed
            << " failed, at most " << site.portal().mostInFlight() << " at once at the portal\n";
  // An event that came only after the sweep is a missed goal, not a failed run.
  if (!eventDuringSweep) std::cerr << "the event was handled only after the sweep had ended\n";
  const bool ran = outcome.requestsFailed == 0 && outcome.requestsSent + 1 >= options.devices;
  if (!ran) std::cerr << "sweep sent " << outcome.requestsSent << " of " << options.devices << "\n";
  return ran;
}

bool deadPortalRows(const Options& options, bench::RowFile& rows) {
  sim::Site site;
  setenv("SSL_CERT_FILE", site.caFile().c_str(), 1);
  site.portal().setNeverAnswer(true);
  nas::Agent agent(bench::agentConfigFor(site, options.concurrency));
  nas::createDeviceIndexes(agent.table);
  storeOnline(agent, options.deadDevices);

  std::atomic<bool> sweeping{true};
  double longestWait = 0;
  std::thread probe([&] {
    while (sweeping) {
      const auto start = Clock::now();
      agent.table.update([](nas::DeviceTable::Transaction&) { return true; });
      longestWait = std::max(longestWait, secondsSince(start));
      std::this_thread::sleep_for(1ms);
    }
  });
  nas::CheckSummary outcome;
  double sweepSeconds = 0;
  {
    bench::QuietStderr quiet;
    const auto start = Clock::now();
    outcome = nas::authenticateOnlineDevices(agent);
    sweepSeconds = secondsSince(start);
  }
  sweeping = false;
  probe.join();
  site.portal().setNeverAnswer(false);

  const std::string shape = "portal that never answers, " + std::to_string(options.deadDevices) +
                            " devices, " + std::to_string(options.concurrency) + " at once";
  rows.add({shape + ": sweep", bench::seconds(sweepSeconds), "", "", "<= 35 s",
            bench::verdict(sweepSeconds <= 35)});
  rows.add({shape + ": longest wait for the table", bench::seconds(longestWait), "", "", "<= 0.1 s",
            bench::verdict(longestWait <= 0.1)});
  const bool ran = outcome.devicesLeft + outcome.requestsSent == options.deadDevices;
  if (!ran) std::cerr << "dead portal sweep: " << outcome.requestsSent << " sent\n";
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
    if (arg.rfind("--devices=", 0) == 0) {
      options.devices = std::max<std::size_t>(2, numberAfter(arg, 10));
    } else if (arg.rfind("--delay-ms=", 0) == 0) {
      options.delayMs = static_cast<int>(numberAfter(arg, 11));
    } else if (arg.rfind("--concurrency=", 0) == 0) {
      options.concurrency = std::clamp<std::size_t>(numberAfter(arg, 14), 1, 64);
    } else if (arg.rfind("--dead-devices=", 0) == 0) {
      options.deadDevices = numberAfter(arg, 15);
    } else if (arg.rfind("--rows-file=", 0) == 0) {
      options.rowsFile = arg.substr(12);
    } else {
      std::cerr << "usage: nas_bench_sweep [--devices=N] [--delay-ms=N] [--concurrency=N]"
                   " [--dead-devices=N] [--rows-file=PATH]\n";
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench::RowFile rows(options.rowsFile);
  bool allRan = sweepRows(options, rows);
  allRan = deadPortalRows(options, rows) && allRan;
  return allRan ? 0 : 1;
}
