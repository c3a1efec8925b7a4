// nas-agentctl at scale: the built agent against the simulated site with a
// given number of devices (clients of two devices each, as in the scenario)
// and a real mosquitto broker, its control socket asked by the built
// nas-agentctl.
//
//  - "devices" (columns and --json) and "status": wall time of the whole
//    command, start to exit, best of the rounds;
//  - the agent's resident memory before, at most during (sampled every
//    millisecond while the command runs) and after the answers, and its
//    peak against the answer's size;
//  - "devices" while a check sends to a portal that answers each request
//    after a delay.
//
//   nas_bench_agentctl [--devices=100000] [--rounds=5] [--portal-delay-ms=20]
//                      [--rows-file=PATH]
//
// Exits 0 when every phase ran to its end; goals never decide the exit status.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/process_readings.h"
#include "bench/result_rows.h"
#include "bench/site_population.h"
#include "sim/site.h"
#include "tests/support/agent_process.h"
#include "tests/support/agentctl.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace bench;

constexpr auto kPhaseLimit = 10min;
constexpr double kAnswerGoalSeconds = 1.0;

struct Options {
  std::size_t devices = 100000;
  int rounds = 5;
  int portalDelayMs = 20;
  std::string rowsFile;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::size_t length = std::strlen(name);
      return arg.compare(0, length, name) == 0 ? argv[i] + length : nullptr;
    };
    if (const char* v = value("--devices="))
      options.devices = std::stoul(v);
    else if (const char* v = value("--rounds="))
      options.rounds = std::stoi(v);
    else if (const char* v = value("--portal-delay-ms="))
      options.portalDelayMs = std::stoi(v);
    else if (const char* v = value("--rows-file="))
      options.rowsFile = v;
    else
      throw std::invalid_argument("unknown argument " + arg);
  }
  if (options.devices < 20 || options.rounds < 1)
    throw std::invalid_argument("at least 20 devices and one round");
  return options;
}

void require(bool ok, const std::string& what, const nas::testing::ChildProcess& agent) {
  if (ok) return;
  const auto lines = agent.lines();
  std::cerr << what << "; the agent's last lines:\n";
  for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
    std::cerr << "  " << lines[i] << "\n";
  throw std::runtime_error(what);
}

// One nas-agentctl run, timed, with the agent's most resident memory while
// it ran.
struct Query {
  double seconds = 0;
  double mostResident = 0;
  std::size_t outputBytes = 0;
  int status = -1;
};

Query timedQuery(pid_t agent, const std::string& socket, const std::vector<std::string>& args) {
  Query query;
  std::atomic<bool> running{true};
  std::atomic<double> most{statusBytes(agent, "VmRSS")};
  std::thread sampler([&] {
    while (running.load()) {
      const double now = statusBytes(agent, "VmRSS");
      if (now > most.load()) most.store(now);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto started = Clock::now();
  const nas::testing::CapturedRun run = nas::testing::runAgentctl(
      args, {{"NAS_CONTROL_SOCKET", socket}}, std::chrono::milliseconds(60s));
  query.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  running = false;
  sampler.join();
  query.mostResident = most.load();
  query.outputBytes = run.out.size();
  query.status = run.status.value_or(-1);
  return query;
}

Query bestOf(int rounds, pid_t agent, const std::string& socket,
             const std::vector<std::string>& args) {
  Query best;
  for (int round = 0; round < rounds; ++round) {
    const Query query = timedQuery(agent, socket, args);
    if (query.status != 0) throw std::runtime_error("nas-agentctl failed");
    if (round == 0 || query.seconds < best.seconds) {
      const double most = std::max(best.mostResident, query.mostResident);
      best = query;
      best.mostResident = most;
    } else {
      best.mostResident = std::max(best.mostResident, query.mostResident);
    }
  }
  return best;
}

Row timeRow(const std::string& figure, const Query& query, const std::string& anchor = "") {
  return {figure,
          bench::seconds(query.seconds),
          anchor,
          "",
          "<= " + bench::fixed(kAnswerGoalSeconds, 0, "s"),
          verdict(query.seconds <= kAnswerGoalSeconds)};
}

void run(const Options& options) {
  const std::string label = "nas-agentctl at " + std::to_string(options.devices) + " devices: ";
  RowFile rows(options.rowsFile);
  sim::SiteOptions siteOptions;
  siteOptions.peer.threads = 16;
  siteOptions.peer.keepAliveTimeout = 5s;
  sim::Site site(siteOptions);
  const Population population = populate(site, options.devices);
  nas::testing::MosquittoBroker broker(nas::testing::BrokerOptions{.quiet = true});
  nas::testing::TempDir dir("nas-bench-ctl-");
  const std::string socket = dir.file("control.sock");

  auto env = site.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  env["NAS_CONTROL_SOCKET"] = socket;
  {
    nas::testing::AgentProcess agent(env);
    require(agent.waitForLine(nas::testing::logEntryIs("[local][200]Complete Check Auth Status"),
                              kPhaseLimit),
            "no check completed", agent);
    require(agent.waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kPhaseLimit),
            "no broker connection", agent);
    const pid_t pid = agent.pid();
    const double residentBefore = statusBytes(pid, "VmRSS");
    const double peakBefore = statusBytes(pid, "VmHWM");

    const Query json = bestOf(options.rounds, pid, socket, {"--json", "devices"});
    const Query columns = bestOf(options.rounds, pid, socket, {"devices"});
    const Query status = bestOf(options.rounds, pid, socket, {"status"});
    const double residentAfter = statusBytes(pid, "VmRSS");
    const double peakAfter = statusBytes(pid, "VmHWM");
    const double most = std::max({json.mostResident, columns.mostResident, status.mostResident});

    rows.add(timeRow(label + "devices, columns (best of " + std::to_string(options.rounds) + ")",
                     columns, "output " + mib(static_cast<double>(columns.outputBytes))));
    rows.add(timeRow(label + "devices --json (best of " + std::to_string(options.rounds) + ")",
                     json, "answer " + mib(static_cast<double>(json.outputBytes))));
    rows.add(timeRow(label + "status (best of " + std::to_string(options.rounds) + ")", status));
    rows.add({label + "agent resident memory (VmRSS) before / most during / after the answers",
              mib(residentBefore) + " / " + mib(most) + " / " + mib(residentAfter), "", "", "",
              ""});
    const double answer = static_cast<double>(json.outputBytes);
    // The start-up's client list usually set the peak already: what the
    // answers add to the resident set while they run shows beside it.
    const double added = std::max(0.0, most - residentBefore);
    rows.add({label + "agent resident memory added while answering (most during less before)",
              mib(added), "answer " + mib(answer), times(added / answer), "<= 1x the answer",
              verdict(added <= answer)});
    const double growth = std::max(0.0, peakAfter - peakBefore);
    rows.add({label + "agent peak resident memory (VmHWM) added by the answers",
              mib(growth) + " (" + mib(peakBefore) + " -> " + mib(peakAfter) + ")",
              "answer " + mib(answer), times(growth / answer), "<= 1x the answer",
              verdict(growth <= answer)});
  }

  // A check that sends to a slow portal: the sessions back as they were, so
  // that the same tenth is sent again.
  site.router().setSessions(population.sessions);
  site.portal().setDelay(std::chrono::milliseconds(options.portalDelayMs));
  const std::size_t portalBefore = site.portal().requestCount();
  nas::testing::AgentProcess agent(env);
  require(site.portal().waitForRequests(portalBefore + 50, kPhaseLimit), "no portal requests",
          agent);
  const Query during = bestOf(options.rounds, agent.pid(), socket, {"devices"});
  const bool stillChecking =
      !agent.waitForLine(nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), 0ms);
  rows.add(timeRow(label + "devices during a check (portal " +
                       std::to_string(options.portalDelayMs) + " ms per request)" +
                       (stillChecking ? "" : " [the check ended meanwhile]"),
                   during));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    run(parse(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << "agentctl bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
