// Where the agent's start-up sync spends its time, each part measured on
// the same simulated cloud as the built agent's start:
//  - starting the process: `nas-agent --version` run to its exit (exec, the
//    shared libraries, static set-up);
//  - the client-list fetch through the agent's own HTTP client, cold (a new
//    client, so a new connection and TLS handshake), the gzip body inflated;
//  - reading the list that fetch brought and storing every device in a
//    replacement of a fresh table with its four indexes, swapped in, as the
//    sync does (storeClientList, replaceAll);
//  - the whole sync run in this process (a fetch, the reading, the storing).
// What the built agent takes beyond the sum is its own start: settings,
// the table and its purge thread, the HTTP client's set-up.
//
// Runs the agent's code on the calling thread; nothing here is shared.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "agent.h"
#include "bench/agent_config.h"
#include "bench/phase_clock.h"
#include "bench/process_readings.h"
#include "bench/quiet_stderr.h"
#include "cloud/client_list_sync.h"
#include "cloud/client_store.h"
#include "platform/json/json.h"
#include "sim/site.h"

namespace bench {

struct SyncParts {
  double processStart = 0;
  double agentFetch = 0;
  double wholeSync = 0;     // in this process: the fetch, reading, storing
  double readAndStore = 0;  // of the fetched list, into a fresh table
  std::size_t devicesStored = 0;
};

// The best of `runs` for each part.
inline SyncParts measureSyncParts(const sim::Site& site, const std::string& agentBinary, int runs) {
  setenv("SSL_CERT_FILE", site.caFile().c_str(), 1);
  const nas::Config config = agentConfigFor(site);
  SyncParts best;
  for (int run = 0; run < runs; ++run) {
    const double processStart = secondsToExit({agentBinary, "--version"}, "nas-agent --version");

    nas::HttpClient client{nas::HttpClient::Options{std::chrono::seconds(30)}};
    nas::HttpRequest request;
    request.url = config.cloud_api_url + "/callback/client";
    request.headers = {{"Identifier", config.nas_identifier},
                       {"Access-Key", config.nas_access_key}};
    auto start = Clock::now();
    const nas::HttpResult fetched = client.perform(request);
    const double agentFetch = secondsSince(start);
    if (!fetched.ok) throw std::runtime_error("fetch through the agent's client: " + fetched.error);

    double readAndStore = 0;
    {
      nas::Agent reader(config);
      nas::createDeviceIndexes(reader.table);
      QuietStderr quiet;
      start = Clock::now();
      auto replacement = reader.table.beginReplacement();
      nas::storeClientList(*replacement, nas::json::get(fetched.response.body, "data"),
                           reader.table.recordLimit());
      reader.table.update([&](nas::DeviceTable::Transaction& tx) {
        tx.replaceAll(*replacement);
        return true;
      });
      readAndStore = secondsSince(start);
    }

    nas::Agent agent(config);
    nas::createDeviceIndexes(agent.table);
    double wholeSync = 0;
    {
      QuietStderr quiet;
      start = Clock::now();
      nas::syncNasClients(agent);
      wholeSync = secondsSince(start);
    }
    if (run == 0 || processStart < best.processStart) best.processStart = processStart;
    if (run == 0 || agentFetch < best.agentFetch) best.agentFetch = agentFetch;
    if (run == 0 || wholeSync < best.wholeSync) best.wholeSync = wholeSync;
    if (run == 0 || readAndStore < best.readAndStore) best.readAndStore = readAndStore;
    best.devicesStored = agent.table.sizeForTesting();
  }
  return best;
}

}  // namespace bench
