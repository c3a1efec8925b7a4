// The at-scale scenario: the built agent against the simulated site (cloud
// service, router, portal over real TLS where the agent uses TLS) and a real
// mosquitto broker, at each size asked for. Every figure is judged against
// an anchor measured in the same run on the same peers:
//
//  - start-up sync (start to "[local][200]Sync Mac To DB") against a
//    process of its own that links libcurl alone and fetches the same gzip
//    body over the same TLS, cold, from its start to its exit; beside it the
//    same fetch in a running process, and where the sync's time goes
//    (sync_parts.h);
//  - one check cycle (the sync line to "[local][200]Complete Check Auth
//    Status"), every device online and a tenth of them not authenticated,
//    against bare libcurl making the same exchanges with nothing between
//    them: the two router calls back to back on warm connections, then every
//    portal request through a bare multi loop as many at once as the agent
//    makes them (its default, 8);
//  - events, each for one client listing two MACs, against mosquitto_sub
//    receiving the same stream from the same broker;
//  - resident memory after the check, and its peak;
//  - CPU used while idle with an empty table.
//
// The simulator runs in this process; its CPU share (this process less its
// main thread, which only waits while the agent works) is reported beside
// the agent's, so a simulator that became the bottleneck shows. The floors
// run in a child process, as the agent does.
//
//   nas_bench_scenario [--sizes=10000,100000] [--events=10000]
//                      [--idle-seconds=60] [--rows-file=PATH] [--agent=PATH]
//                      [--agent-runs=N] [--hold-seconds=N] [--compare-clients=N]
//                      [--compare-starts=N]
//
// Exits 0 when every phase ran to its end; goals never decide the exit status.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/floors.h"
#include "bench/phase_clock.h"
#include "bench/process_readings.h"
#include "bench/result_rows.h"
#include "bench/site_population.h"
#include "bench/stream_publisher.h"
#include "bench/sync_parts.h"
#include "core/config.h"
#include "platform/http/http_client.h"
#include "platform/http/url_encoding.h"
#include "sim/digest.h"
#include "sim/site.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using namespace bench;

// The agent runs with its default; the floor makes its portal requests as
// many at once.
constexpr std::size_t kPortalConcurrency = nas::kDefaultPortalConcurrency;

struct Options {
  std::vector<std::size_t> sizes{10000, 100000};
  std::size_t events = 10000;
  int idleSeconds = 60;
  std::string rowsFile;
  std::string agent = NAS_AGENT_BINARY;
  // Diagnostic: only the two exchange loops (bare libcurl, the agent's
  // client), alternately this many times each, then stop.
  int compareClients = 0;
  // Diagnostic: only the start-up sync's floor and the agent's start to its
  // sync line, alternately this many times each, then stop.
  int compareStarts = 0;
  // Diagnostic: a pause after the memory reading, to look at the agent.
  int holdSeconds = 0;
  // Agent starts per size (best kept); 0: 3, or 2 from 100,000 devices on.
  int agentRuns = 0;
};

// ---- events

std::string eventPayload(std::size_t client, const std::string& expiredAt) {
  return R"({"name":")" + clientName(client) + R"(","password":")" + clientPassword(client) +
         R"(","expired_at":")" + expiredAt + R"(","mac":[")" + macFor(2 * client) + R"(",")" +
         macFor(2 * client + 1) + R"("]})";
}

// ---- one size

class Scenario {
 public:
  explicit Scenario(const Options& options) : options_(options), rows_(options.rowsFile) {}

  void runSize(std::size_t devices) {
    const std::string label = "scenario at " + std::to_string(devices) + " devices: ";
    std::cout << "== " << devices << " devices\n" << std::flush;

    sim::SiteOptions siteOptions;
    siteOptions.peer.threads = 16;
    siteOptions.peer.keepAliveTimeout = 5s;
    sim::Site site(siteOptions);
    const Population population = populate(site, devices);
    nas::testing::MosquittoBroker broker(nas::testing::BrokerOptions{.quiet = true});

    if (options_.compareStarts > 0) {
      for (int round = 0; round < options_.compareStarts; ++round) {
        const double floor = freshProcessFetchFloor(site, 1);
        const auto started = Clock::now();
        nas::testing::AgentProcess agent(site.agentEnvironment(broker.port()), options_.agent);
        require(
            agent.waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kPhaseLimit),
            "the agent never logged its sync", agent);
        const double sync = secondsSince(started);
        std::cout << "cold fetch " << bench::seconds(floor) << ", agent sync "
                  << bench::seconds(sync) << " (" << bench::times(sync / floor) << ")\n"
                  << std::flush;
      }
      return;
    }
    if (options_.compareClients > 0) {
      for (int round = 0; round < options_.compareClients; ++round) {
        for (const bool agentClient : {false, true}) {
          const CheckFloor run =
              checkExchangesFloor(site, population, kPortalConcurrency, agentClient);
          std::cout << (agentClient ? "agent's client " : "bare libcurl ")
                    << bench::seconds(run.seconds) << " (device list "
                    << bench::seconds(run.lanListSeconds) << ", session list "
                    << bench::seconds(run.sessionListSeconds) << ", portal "
                    << bench::seconds(run.portalSeconds) << "; cpu "
                    << bench::seconds(run.lanListCpu) << ", " << bench::seconds(run.sessionListCpu)
                    << ", " << bench::seconds(run.portalCpu) << ")\n"
                    << std::flush;
        }
      }
      return;
    }
    const FetchFloor fetch = clientListFloor(site, 3);
    const double freshFetch = freshProcessFetchFloor(site, 3);
    const SyncParts syncParts = measureSyncParts(site, options_.agent, 3);
    const double agentClient =
        checkExchangesFloor(site, population, kPortalConcurrency, true).seconds;

    // The floor and the agent's start take turns, so that the machine's
    // drift reaches both; the best of each is kept. The last agent stays for
    // the memory readings and the events.
    const int agentRuns = options_.agentRuns > 0 ? options_.agentRuns : (devices >= 100000 ? 2 : 3);
    StartRun best;
    CheckFloor check;
    std::unique_ptr<nas::testing::AgentProcess> agent;
    for (int run = 0; run < agentRuns; ++run) {
      agent.reset();
      const CheckFloor floor = checkExchangesFloor(site, population, kPortalConcurrency);
      if (run == 0 || floor.seconds < check.seconds) check = floor;
      StartRun measured = measureStart(site, broker, floor.portalRequests, agent);
      site.router().setSessions(population.sessions);
      std::cout << "round " << run + 1 << ": floor " << bench::seconds(floor.seconds)
                << ", agent sync " << bench::seconds(measured.syncSeconds) << ", check "
                << bench::seconds(measured.checkSeconds) << "\n"
                << std::flush;
      if (run == 0 || measured.checkSeconds < best.checkSeconds) best.takeCheck(measured);
      if (run == 0 || measured.syncSeconds < best.syncSeconds)
        best.syncSeconds = measured.syncSeconds;
    }
    const double syncSeconds = best.syncSeconds;
    const double checkSeconds = best.checkSeconds;
    const double agentCheckCpu = best.agentCpu;
    const double simCheckCpu = best.simulatorCpu;
    const std::size_t portalSeen = best.portalRequests;

    const std::string topic = "orv_nas_events/" + site.options().identifier;
    require(broker.waitForSubscription(topic, 60s), "the agent never subscribed", *agent);
    std::this_thread::sleep_for(2s);  // a few purge ticks: steady state
    const double resident = statusBytes(agent->pid(), "VmRSS");
    const double peak = statusBytes(agent->pid(), "VmHWM");
    if (options_.holdSeconds > 0) {
      std::cout << "holding: agent pid " << agent->pid() << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::seconds(options_.holdSeconds));
    }

    const std::string bestOf = " (best of " + std::to_string(agentRuns) + ")";
    rows_.add({label + "start-up sync (start to Sync Mac To DB)" + bestOf,
               bench::seconds(syncSeconds),
               "bare libcurl cold fetch of the gzip body (" + bench::mib(fetch.compressedBytes) +
                   " -> " + bench::mib(fetch.bodyBytes) +
                   ") by a process of its own, start to exit " + bench::seconds(freshFetch),
               bench::times(syncSeconds / freshFetch), "<= 1.25x",
               bench::verdict(syncSeconds / freshFetch <= 1.25)});
    rows_.add({label + "start-up sync against the fetch alone", bench::seconds(syncSeconds),
               "the same fetch in a process already running " + bench::seconds(fetch.seconds),
               bench::times(syncSeconds / fetch.seconds), "", ""});
    const double ownStart =
        std::max(0.0, syncSeconds - syncParts.processStart - syncParts.wholeSync);
    rows_.add({label + "start-up sync, where the time goes (best of 3 each)",
               "process start " + bench::seconds(syncParts.processStart) +
                   "; fetch through the agent's client, cold " +
                   bench::seconds(syncParts.agentFetch) + "; reading and storing " +
                   std::to_string(syncParts.devicesStored) + " devices " +
                   bench::seconds(syncParts.readAndStore) + "; the rest of the agent's start " +
                   bench::seconds(ownStart),
               "bare libcurl cold fetch " + bench::seconds(fetch.seconds), "", "", ""});
    rows_.add({label + "check cycle (Sync to Complete Check Auth Status)" + bestOf,
               bench::seconds(checkSeconds),
               "bare libcurl, same exchanges (2 router lists, warm, + " +
                   std::to_string(check.portalRequests) + " portal requests, " +
                   std::to_string(kPortalConcurrency) + " at once through a multi loop) " +
                   bench::seconds(check.seconds),
               bench::times(checkSeconds / check.seconds), "<= 1.25x",
               bench::verdict(checkSeconds / check.seconds <= 1.25)});
    rows_.add({label + "check cycle, where the time goes (the same run)",
               "before the device list " + bench::seconds(best.parts[0]) +
                   "; device list, asked to the next asked " + bench::seconds(best.parts[1]) +
                   "; session list, to the first portal request " + bench::seconds(best.parts[2]) +
                   "; portal requests, to the end " + bench::seconds(best.parts[3]),
               "floor: device list " + bench::seconds(check.lanListSeconds) + "; session list " +
                   bench::seconds(check.sessionListSeconds) + "; portal requests " +
                   bench::seconds(check.portalSeconds),
               "", "", ""});
    rows_.add({label + "same exchanges through the agent's HTTP client",
               bench::seconds(agentClient), "bare libcurl " + bench::seconds(check.seconds),
               bench::times(agentClient / check.seconds), "", ""});
    rows_.add({label + "CPU during the check",
               "agent " + pct(agentCheckCpu, checkSeconds) + ", " +
                   bench::withUnit(best.agentFaults, "") + "page faults",
               "simulator " + pct(simCheckCpu, checkSeconds) + " (during the floor " +
                   pct(check.simulatorCpu, check.childSeconds) + ")",
               "", "", ""});
    if (portalSeen != check.portalRequests)
      std::cout << "note: the agent made " << portalSeen << " portal requests, the floor "
                << check.portalRequests << "\n";
    const double residentGoal = 48.0 * 1024 * 1024;
    const double peakGoal = residentGoal + 1.25 * static_cast<double>(check.largestBody);
    rows_.add({label + "resident memory after the check (VmRSS)", bench::mib(resident), "", "",
               "<= 48 MiB", bench::verdict(resident <= residentGoal)});
    rows_.add({label + "peak resident memory (VmHWM)", bench::mib(peak),
               "largest answer body " + bench::mib(static_cast<double>(check.largestBody)), "",
               "<= " + bench::mib(peakGoal) + " (48 MiB + 1.25x body)",
               bench::verdict(peak <= peakGoal)});

    runEvents(label, site, population, broker, *agent, topic);
  }

  void runIdle() {
    std::cout << "== idle, empty table, " << options_.idleSeconds << " s\n" << std::flush;
    sim::SiteOptions siteOptions;
    siteOptions.peer.threads = 8;
    sim::Site site(siteOptions);
    nas::testing::MosquittoBroker broker(nas::testing::BrokerOptions{.quiet = true});
    auto env = site.agentEnvironment(broker.port());
    env["EXECUTE_INTERVAL_MIN"] = "";
    nas::testing::AgentProcess agent(env, options_.agent);
    require(
        agent.waitForLine(nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), 60s),
        "the idle agent never completed its check", agent);
    require(broker.waitForSubscription("orv_nas_events/" + site.options().identifier, 60s),
            "the idle agent never subscribed", agent);
    const double before = processCpuSeconds(agent.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds));
    const double used = processCpuSeconds(agent.pid()) - before;
    const double window = secondsSince(start);
    require(agent.running(), "the idle agent ended", agent);
    rows_.add({"idle, empty table: CPU over " + std::to_string(options_.idleSeconds) + " s",
               bench::seconds(used), "wall " + bench::seconds(window),
               bench::fixed(100.0 * used / window, 3, "% of a core"), "<= 0.1% of a core",
               bench::verdict(used / window <= 0.001)});
  }

 private:
  struct StartRun {
    double syncSeconds = 0;
    double checkSeconds = 0;
    double agentCpu = 0;
    double agentFaults = 0;
    double simulatorCpu = 0;
    std::size_t portalRequests = 0;
    // The check from the peers' side: the sync line to the device list asked
    // for, from there to the session list asked for, then to the first
    // portal request, then to the completion line.
    std::array<double, 4> parts{};
    void takeCheck(const StartRun& other) {
      parts = other.parts;
      checkSeconds = other.checkSeconds;
      agentCpu = other.agentCpu;
      agentFaults = other.agentFaults;
      simulatorCpu = other.simulatorCpu;
      portalRequests = other.portalRequests;
    }
  };

  // Starts the agent (into `agent`) and measures its sync and its check.
  StartRun measureStart(sim::Site& site, const nas::testing::MosquittoBroker& broker,
                        std::size_t expectedPortalRequests,
                        std::unique_ptr<nas::testing::AgentProcess>& agent) {
    const std::size_t portalBefore = site.portal().requestCount();
    const std::size_t lanCallsBefore = site.router().callsTo("monitor_lanip/show").size();
    const std::size_t sessionCallsBefore = site.router().callsTo("ppp_online/show").size();
    auto env = site.agentEnvironment(broker.port());
    env["EXECUTE_INTERVAL_MIN"] = "";  // only the start-up check
    const auto started = Clock::now();
    agent = std::make_unique<nas::testing::AgentProcess>(env, options_.agent);
    const pid_t pid = agent->pid();
    // Where the check's time goes, from what reaches the peers: the moments
    // the two router lists were asked for and the first and last portal
    // requests arrived.
    struct Moments {
      double lanAsked = -1, sessionsAsked = -1, firstPortal = -1, lastPortal = -1;
    } moments;
    std::thread timeline([&, started, pid] {
      std::ostringstream line;
      line << "  timeline (s from start):";
      auto mark = [&](const char* what, bool reached, double& at) {
        if (reached) at = secondsSince(started);
        line << " " << what << " " << (reached ? bench::fixed(at, 2) : "-") << " (agent cpu "
             << bench::fixed(processCpuSeconds(pid), 2) << ")";
      };
      mark("lan-list-asked",
           site.router().waitForCallsTo("monitor_lanip/show", lanCallsBefore + 1, kPhaseLimit),
           moments.lanAsked);
      mark("sessions-asked",
           site.router().waitForCallsTo("ppp_online/show", sessionCallsBefore + 1, kPhaseLimit),
           moments.sessionsAsked);
      mark("first-portal", site.portal().waitForRequests(portalBefore + 1, kPhaseLimit),
           moments.firstPortal);
      mark("last-portal",
           site.portal().waitForRequests(portalBefore + expectedPortalRequests, kPhaseLimit),
           moments.lastPortal);
      std::cout << line.str() << "\n" << std::flush;
    });
    struct Joiner {
      std::thread& thread;
      ~Joiner() {
        if (thread.joinable()) thread.join();
      }
    } joinTimeline{timeline};
    StartRun run;
    require(agent->waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kPhaseLimit),
            "the agent never logged its sync", *agent);
    run.syncSeconds = secondsSince(started);
    const auto synced = Clock::now();
    const double agentCpuAtSync = processCpuSeconds(pid);
    const double agentFaultsAtSync = minorFaults(pid);
    const double simAtSync = simulatorCpuSeconds();
    require(agent->waitForLine(nas::testing::logEntryIs("[local][200]Complete Check Auth Status"),
                               kPhaseLimit),
            "the agent never completed its check", *agent);
    run.checkSeconds = secondsSince(synced);
    run.agentCpu = processCpuSeconds(pid) - agentCpuAtSync;
    run.agentFaults = minorFaults(pid) - agentFaultsAtSync;
    run.simulatorCpu = simulatorCpuSeconds() - simAtSync;
    timeline.join();
    run.portalRequests = site.portal().requestCount() - portalBefore;
    if (moments.lanAsked >= 0 && moments.sessionsAsked >= 0 && moments.firstPortal >= 0) {
      const double completed = run.syncSeconds + run.checkSeconds;
      run.parts = {moments.lanAsked - run.syncSeconds, moments.sessionsAsked - moments.lanAsked,
                   moments.firstPortal - moments.sessionsAsked, completed - moments.firstPortal};
    }
    return run;
  }

  static std::string pct(double cpu, double wall) {
    return bench::fixed(100.0 * cpu / wall, 0, "% of a core");
  }

  static void require(bool ok, const std::string& what, const nas::testing::ChildProcess& agent) {
    if (ok) return;
    const auto lines = agent.lines();
    std::cerr << what << "; the agent's last lines:\n";
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
      std::cerr << "  " << lines[i].substr(0, 300) << "\n";
    throw std::runtime_error(what);
  }

  void runEvents(const std::string& label, sim::Site&, const Population& population,
                 const nas::testing::MosquittoBroker& broker, nas::testing::AgentProcess& agent,
                 const std::string& topic) {
    // Every event names an existing client with its two MACs (looked up by
    // name, nothing kicked, both stored again); a last one, for a client of
    // its own, marks the end: the handler takes events in order, so when it
    // starts on the marker every event before it has been handled.
    const std::size_t clients = population.devices / 2;
    std::vector<std::string> stream;
    for (std::size_t i = 0; i < options_.events; ++i)
      stream.push_back(eventPayload((i * 7919) % clients, population.expiredAt));
    stream.push_back(R"({"name":"end-marker","password":"m","expired_at":")" +
                     population.expiredAt + R"(","mac":["02:ff:ff:ff:ff:fe"]})");
    const std::size_t messages = stream.size();

    // The anchor: mosquitto_sub on a topic of its own, the same stream.
    const std::string anchorTopic = "bench/anchor";
    double anchorSeconds = 0;
    {
      nas::testing::ChildProcess subscriber(
          {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-V",
           "mqttv311", "-q", "1", "-i", "bench-anchor", "-t", anchorTopic, "-C",
           std::to_string(messages)},
          {{"PATH", "/usr/bin:/bin"}});
      if (!broker.waitForSubscription(anchorTopic, 30s))
        throw std::runtime_error("mosquitto_sub never subscribed");
      const auto start = Clock::now();
      bench::publishStream(broker.port(), "bench-pub", anchorTopic, stream, kPhaseLimit);
      if (subscriber.waitForExit(kPhaseLimit) != 0)
        throw std::runtime_error("mosquitto_sub did not receive every message");
      anchorSeconds = secondsSince(start);
    }

    const std::size_t from = agent.lines().size();
    const double agentCpu = processCpuSeconds(agent.pid());
    const double simCpu = simulatorCpuSeconds();
    const auto start = Clock::now();
    bench::publishStream(broker.port(), "bench-pub", topic, stream, kPhaseLimit);
    require(agent.waitForLine(
                [](const std::string& line) {
                  return line.find("[mqtt][200]received msg:") != std::string::npos &&
                         line.find("end-marker") != std::string::npos;
                },
                kPhaseLimit, from),
            "the agent never reached the last event", agent);
    const double agentSeconds = secondsSince(start);
    const double agentUsed = processCpuSeconds(agent.pid()) - agentCpu;
    const double simUsed = simulatorCpuSeconds() - simCpu;
    std::size_t received = 0;
    const auto lines = agent.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      received += lines[i].find("[mqtt][200]received msg:") != std::string::npos;
    if (received < messages)
      throw std::runtime_error("the agent logged " + std::to_string(received) + " of " +
                               std::to_string(messages) + " events");

    const double rate = static_cast<double>(options_.events) / agentSeconds;
    const double anchorRate = static_cast<double>(messages) / anchorSeconds;
    rows_.add({label + std::to_string(options_.events) + " events (1 client, 2 MACs each)",
               bench::withUnit(rate, "ev/s"),
               "mosquitto_sub, same stream " + bench::withUnit(anchorRate, "msg/s"),
               bench::times(rate / anchorRate), ">= 0.5x",
               bench::verdict(rate / anchorRate >= 0.5)});
    rows_.add({label + "CPU while handling events", "agent " + pct(agentUsed, agentSeconds),
               "simulator and log reader " + pct(simUsed, agentSeconds), "", "", ""});
  }

  const Options& options_;
  bench::RowFile rows_;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) != 0) return std::nullopt;
      return arg.substr(prefix.size());
    };
    if (auto v = value("--sizes")) {
      options.sizes.clear();
      std::stringstream list(*v);
      for (std::string item; std::getline(list, item, ',');)
        options.sizes.push_back(std::stoul(item));
    } else if (auto v = value("--events")) {
      options.events = std::stoul(*v);
    } else if (auto v = value("--idle-seconds")) {
      options.idleSeconds = std::stoi(*v);
    } else if (auto v = value("--rows-file")) {
      options.rowsFile = *v;
    } else if (auto v = value("--agent-runs")) {
      options.agentRuns = std::stoi(*v);
    } else if (auto v = value("--hold-seconds")) {
      options.holdSeconds = std::stoi(*v);
    } else if (auto v = value("--compare-clients")) {
      options.compareClients = std::stoi(*v);
    } else if (auto v = value("--compare-starts")) {
      options.compareStarts = std::stoi(*v);
    } else if (auto v = value("--agent")) {
      options.agent = *v;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc == 3 && std::strncmp(argv[1], "--exchange-child=", 17) == 0) {
    try {
      return runExchangeChild(argv[1] + 17, std::strcmp(argv[2], "--client=agent") == 0);
    } catch (const std::exception& error) {
      std::cerr << "exchange child: " << error.what() << "\n";
      return 1;
    }
  }
  try {
    const Options options = parse(argc, argv);
    Scenario scenario(options);
    for (std::size_t size : options.sizes) {
      if (size < 20) throw std::invalid_argument("sizes below 20 devices make no scenario");
      scenario.runSize(size);
    }
    if (options.idleSeconds > 0) scenario.runIdle();
  } catch (const std::exception& error) {
    std::cerr << "scenario: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
