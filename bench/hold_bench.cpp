// How long the client-list sync holds the device table at scale, in
// process: the agent's own sync, check and event handler against the
// simulated site over real TLS. The table is filled once; then the sync
// runs again several times while checks run back to back and events
// arrive at a steady rate (each for one client, listing its two devices,
// so nothing is kicked). The table notes how long each holder held it
// (DeviceTable::takeLongestHolds):
//
//  - the longest hold by the sync (its swap: the only transaction it opens),
//    against the goal of 10 ms;
//  - the longest hold by any other task meanwhile, and which.
//
// The agent's log lines go to /dev/null while it works.
//
//   nas_bench_hold [--devices=100000] [--syncs=3] [--events-per-second=10]
//                  [--rows-file=PATH]
//
// Exits 0 when every phase ran; goals never decide the exit status.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "bench/agent_config.h"
#include "bench/quiet_stderr.h"
#include "bench/result_rows.h"
#include "bench/site_population.h"
#include "check/check_cycle.h"
#include "cloud/client_list_sync.h"
#include "cloud/event_handler.h"
#include "sim/site.h"

namespace {

using namespace std::chrono_literals;

struct Options {
  std::size_t devices = 100000;
  int syncs = 3;
  int eventsPerSecond = 10;
  std::string rowsFile;
};

double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--devices=", 10) == 0) {
      options.devices = std::strtoull(arg + 10, nullptr, 10);
    } else if (std::strncmp(arg, "--syncs=", 8) == 0) {
      options.syncs = std::atoi(arg + 8);
    } else if (std::strncmp(arg, "--events-per-second=", 20) == 0) {
      options.eventsPerSecond = std::atoi(arg + 20);
    } else if (std::strncmp(arg, "--rows-file=", 12) == 0) {
      options.rowsFile = arg + 12;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (options.devices < 2 || options.syncs < 1 || options.eventsPerSecond < 1) {
    std::cerr << "--devices at least 2, --syncs and --events-per-second at least 1\n";
    return 2;
  }

  sim::Site site;
  const bench::Population population = bench::populate(site, options.devices);
  setenv("SSL_CERT_FILE", site.caFile().c_str(), 1);
  nas::Agent agent(bench::agentConfigFor(site));
  nas::createDeviceIndexes(agent.table);
  agent.table.startPurge();

  using Hold = nas::DeviceTable::Hold;
  std::chrono::steady_clock::duration syncLongest{};
  Hold otherLongest{"nothing", {}};
  std::size_t stored = 0;
  {
    bench::QuietStderr quiet;
    nas::syncNasClients(agent);  // the fill, as at start-up
    agent.table.takeLongestHolds();

    std::atomic<bool> stop{false};
    std::thread checks([&] {
      while (!stop) nas::checkDeviceAuthStatus(agent);
    });
    std::thread events([&] {
      const std::size_t clients = options.devices / 2;
      const auto gap = std::chrono::microseconds(1000000 / options.eventsPerSecond);
      auto next = std::chrono::steady_clock::now();
      for (std::size_t i = 0; !stop; ++i) {
        const std::size_t client = (i * 7919) % clients;
        nas::messagePubHandler(agent, "{\"name\":\"" + bench::clientName(client) +
                                          "\",\"mac\":[\"" + bench::macFor(2 * client) + "\",\"" +
                                          bench::macFor(2 * client + 1) + "\"],\"password\":\"" +
                                          bench::clientPassword(client) + "\",\"expired_at\":\"" +
                                          population.expiredAt + "\"}");
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(1s);  // the first check under way
    for (int run = 0; run < options.syncs; ++run) {
      nas::syncNasClients(agent);
      std::this_thread::sleep_for(500ms);
    }
    stop = true;
    checks.join();
    events.join();
    for (const Hold& hold : agent.table.takeLongestHolds()) {
      if (std::string(hold.name) == "sync: swap") {
        syncLongest = std::max(syncLongest, hold.longest);
      } else if (hold.longest > otherLongest.longest) {
        otherLongest = hold;
      }
    }
    stored = agent.table.sizeForTesting();
  }
  if (stored != options.devices) {
    std::cerr << "the table holds " << stored << " records, not " << options.devices << "\n";
    return 1;
  }

  bench::RowFile rows(options.rowsFile);
  const std::string scale = "sync at " + std::to_string(options.devices) + " devices, checks and " +
                            std::to_string(options.eventsPerSecond) + " events/s running (" +
                            std::to_string(options.syncs) + " syncs)";
  rows.add({scale + ": the sync's longest hold of the table (its swap)",
            bench::fixed(millis(syncLongest), 2, "ms"), "", "", "<= 10 ms",
            bench::verdict(millis(syncLongest) <= 10.0)});
  rows.add({scale + ": the longest hold by any other task meanwhile",
            bench::fixed(millis(otherLongest.longest), 2, "ms") + " (" + otherLongest.name + ")",
            "", "", "", ""});
  return 0;
}
