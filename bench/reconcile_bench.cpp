// What counting the router's sessions without a record costs a check, in
// process: the agent's own sync and check against the simulated site over
// real TLS. The table holds --devices records; the router lists --sessions
// authenticated sessions (all online), of which --revoked are of MACs a
// second sync dropped (revoked, NAS_RECONCILE=report: counted and reported,
// not kicked). The checks are timed back to back; the reconciliation's own
// part (the revoked MACs' look at the sessions without a record, and the
// copies of those MACs out of the router's list) is timed on the same
// inputs alongside, and the check without it is the check less that part.
//
// The agent's log lines go to /dev/null while it works.
//
//   nas_bench_reconcile [--devices=100000] [--sessions=10000] [--revoked=1000]
//                       [--checks=5] [--rows-file=PATH]
//
// Exits 0 when every phase ran; goals never decide the exit status.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "agent.h"
#include "bench/agent_config.h"
#include "bench/quiet_stderr.h"
#include "bench/result_rows.h"
#include "bench/site_population.h"
#include "check/check_cycle.h"
#include "cloud/client_list_sync.h"
#include "sim/site.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t devices = 100000;
  std::size_t sessions = 10000;
  std::size_t revoked = 1000;
  int checks = 5;
  std::string rowsFile;
};

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--devices=", 10) == 0) {
      options.devices = std::strtoull(arg + 10, nullptr, 10);
    } else if (std::strncmp(arg, "--sessions=", 11) == 0) {
      options.sessions = std::strtoull(arg + 11, nullptr, 10);
    } else if (std::strncmp(arg, "--revoked=", 10) == 0) {
      options.revoked = std::strtoull(arg + 10, nullptr, 10);
    } else if (std::strncmp(arg, "--checks=", 9) == 0) {
      options.checks = std::atoi(arg + 9);
    } else if (std::strncmp(arg, "--rows-file=", 12) == 0) {
      options.rowsFile = arg + 12;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (options.revoked % 2 != 0 || options.revoked > options.sessions ||
      options.sessions > options.devices || options.checks < 1) {
    std::cerr << "--revoked even and at most --sessions, at most --devices; --checks at least 1\n";
    return 2;
  }

  sim::Site site;
  // The first sync holds the dropped clients too (two devices each).
  const std::size_t held = options.devices;
  const std::size_t all = held + options.revoked;
  bench::Population population = bench::populate(site, all);
  std::vector<sim::CloudClient> clients;
  for (std::size_t c = 0; c < all / 2; ++c)
    clients.push_back({bench::clientName(c),
                       bench::clientPassword(c),
                       population.expiredAt,
                       {bench::macFor(2 * c), bench::macFor(2 * c + 1)}});
  site.cloud().setClients(clients);
  std::vector<sim::AuthSession> sessions;
  std::vector<sim::LanDevice> lan;
  for (std::size_t i = 0; i < options.sessions - options.revoked; ++i)
    sessions.push_back({0, bench::macFor(i), bench::clientName(i / 2), bench::ipFor(i)});
  for (std::size_t i = held; i < all; ++i)
    sessions.push_back({0, bench::macFor(i), bench::clientName(i / 2), bench::ipFor(i)});
  for (const sim::AuthSession& session : sessions)
    lan.push_back({session.mac, session.ip, "device"});
  site.router().setSessions(sessions);
  site.router().setOnlineDevices(lan);

  setenv("SSL_CERT_FILE", site.caFile().c_str(), 1);
  nas::Config config = bench::agentConfigFor(site);
  config.reconcile = nas::ReconcileMode::kReport;
  nas::Agent agent(config);
  nas::createDeviceIndexes(agent.table);

  std::vector<std::string> withoutRecord;
  for (std::size_t i = held; i < all; ++i) withoutRecord.push_back(bench::macFor(i));
  std::vector<double> checkSeconds;
  std::vector<double> partSeconds;
  std::size_t revokedSeen = 0;
  {
    bench::QuietStderr quiet;
    nas::syncNasClients(agent);
    clients.resize(held / 2);
    site.cloud().setClients(clients);
    nas::syncNasClients(agent);
    nas::checkDeviceAuthStatus(agent);  // warm: connections, the first report
    for (int run = 0; run < options.checks; ++run) {
      const Clock::time_point start = Clock::now();
      nas::checkDeviceAuthStatus(agent);
      checkSeconds.push_back(secondsOf(Clock::now() - start));
      revokedSeen = agent.stats.routerSessionsRevoked.load();
      // The part on its own, on the same inputs, many times over.
      constexpr int kRepeats = 20;
      const Clock::time_point partStart = Clock::now();
      for (int r = 0; r < kRepeats; ++r) {
        std::vector<std::string> copied;
        for (const std::string& mac : withoutRecord) copied.emplace_back(std::string_view(mac));
        agent.revoked.looked(copied);
      }
      partSeconds.push_back(secondsOf(Clock::now() - partStart) / kRepeats);
    }
  }
  if (revokedSeen != options.revoked) {
    std::cerr << "the check counted " << revokedSeen << " revoked sessions, not " << options.revoked
              << "\n";
    return 1;
  }
  std::sort(checkSeconds.begin(), checkSeconds.end());
  std::sort(partSeconds.begin(), partSeconds.end());
  const double check = checkSeconds[checkSeconds.size() / 2];
  const double part = partSeconds[partSeconds.size() / 2];
  const double ratio = check / (check - part);

  bench::RowFile rows(options.rowsFile);
  const std::string scale = "check at " + std::to_string(options.devices) + " devices, " +
                            std::to_string(options.sessions) + " sessions of which " +
                            std::to_string(options.revoked) + " revoked (NAS_RECONCILE=report)";
  rows.add({scale + ": the check (median of " + std::to_string(options.checks) + ")",
            bench::seconds(check), "", "", "", ""});
  rows.add({scale + ": against the check without the reconciliation's part (" +
                bench::seconds(part) + ")",
            bench::times(ratio), "", "", "<= 1.05x", bench::verdict(ratio <= 1.05)});
  return 0;
}
