// Soak run: the built agent against the simulated site and a real mosquitto
// for a set time, a check every minute and a change event every second,
// watching the agent's resident memory and thread count in
// /proc/<pid>/status. Prints the figures at start and end and a verdict:
// flat, or growing.
//
//   nas-soak [MINUTES]        (`make soak SOAK_MINUTES=10`)
//
// The figures of the first minute (warm-up: connection pools, TLS sessions,
// allocator arenas) are shown but not judged; the verdict compares the
// median of the second minute with the median of the last minute. Exit
// status 0 when flat and nothing went wrong, 1 otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 100;

struct Sample {
  double minute = 0;
  nas::testing::ProcessFigures figures;
};

long median(std::vector<long> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string clientName(int c) { return "soak-user-" + std::to_string(c); }

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  std::cout << "soak: " << minutes << " minutes, a check every minute, an event every second"
            << std::endl;

  sim::Site site;
  site.portal().linkRouter(&site.router());
  const std::string expiry = sim::expiryText(24h * 30);
  std::vector<sim::CloudClient> clients;
  std::vector<sim::LanDevice> online;
  // Per client: a MAC that stays, and one replaced by a fresh one at every
  // event for that client.
  std::vector<std::string> changing(kClients);
  for (int c = 0; c < kClients; ++c) {
    changing[c] = nas::testing::testMac(c, 0x0b);
    clients.push_back({clientName(c),
                       "soak-pw-" + std::to_string(c),
                       expiry,
                       {nas::testing::testMac(c, 0x0a), changing[c]}});
    online.push_back({nas::testing::testMac(c, 0x0a), "100.64.1." + std::to_string(c), ""});
    online.push_back({changing[c], "100.64.2." + std::to_string(c), ""});
  }
  site.cloud().setClients(clients);
  site.router().setOnlineDevices(online);

  nas::testing::MosquittoBroker broker;
  auto env = site.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "1";
  nas::testing::AgentProcess agent(env);
  if (!agent.waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), 60s) ||
      !broker.waitForLog("Received SUBSCRIBE from " + site.options().identifier, 60s)) {
    std::cerr << "soak: the agent did not start\n" << nas::testing::dumpLines(agent.lines());
    return 1;
  }

  const std::string topic = "orv_nas_events/" + site.options().identifier;
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  std::vector<Sample> samples;
  int sent = 0, failedPublishes = 0;
  auto nextSample = start;
  auto nextEvent = start;
  while (Clock::now() < end && agent.running()) {
    const auto now = Clock::now();
    if (now >= nextSample) {
      if (auto figures = nas::testing::processFigures(agent.pid()))
        samples.push_back(
            {std::chrono::duration<double, std::ratio<60>>(now - start).count(), *figures});
      nextSample += 5s;
    }
    if (now >= nextEvent) {
      const int c = sent % kClients;
      const std::string fresh = nas::testing::testMac(sent / kClients + 1, 0x0c00 + c);
      const std::string ip = "100.65." + std::to_string(c) + "." + std::to_string(sent % 250);
      // The router sees the fresh device come online and the old one go.
      online[2 * c + 1] = {fresh, ip, ""};
      site.router().setOnlineDevices(online);
      const std::string payload = R"({"name":")" + clientName(c) + R"(","mac":[")" +
                                  nas::testing::testMac(c, 0x0a) + R"(",")" + fresh +
                                  R"("],"password":"soak-pw-)" + std::to_string(c) +
                                  R"(","expired_at":")" + expiry + R"("})";
      if (broker.publish(topic, payload)) {
        ++sent;
      } else {
        ++failedPublishes;
      }
      changing[c] = fresh;
      nextEvent += 1s;
    }
    std::this_thread::sleep_until(std::min(nextSample, nextEvent));
  }
  const bool stillRunning = agent.running();
  std::this_thread::sleep_for(3s);  // the last events' handling
  const auto lines = agent.lines();
  const std::size_t handled = nas::testing::countStartingWith(lines, "[mqtt][200]received msg: ");
  const std::size_t kicks = nas::testing::countStartingWith(lines, "[local][200]Kick User: ");
  const std::size_t checks =
      nas::testing::countEntries(lines, "[local][200]Complete Check Auth Status");
  const std::size_t portal = site.portal().requestCount();

  auto window = [&](double from, double to, bool rss) {
    std::vector<long> values;
    for (const auto& s : samples)
      if (s.minute >= from && s.minute < to)
        values.push_back(rss ? s.figures.residentKiB : s.figures.threads);
    return median(values);
  };
  if (samples.size() < 4) {
    std::cerr << "soak: too few samples (the agent ended?)\n" << nas::testing::dumpLines(lines);
    return 1;
  }
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const long rssStart = window(1, 2, true), rssEnd = window(minutes - 1, minutes + 1, true);
  const long threadsStart = window(1, 2, false),
             threadsEnd = window(minutes - 1, minutes + 1, false);
  long rssMost = 0, threadsMost = 0;
  for (const auto& s : samples) {
    rssMost = std::max(rssMost, s.figures.residentKiB);
    threadsMost = std::max(threadsMost, s.figures.threads);
  }

  std::printf("soak: at start:  RSS %ld KiB, %ld threads\n", first.figures.residentKiB,
              first.figures.threads);
  std::printf("soak: at end:    RSS %ld KiB, %ld threads\n", last.figures.residentKiB,
              last.figures.threads);
  std::printf(
      "soak: medians:   minute 2 RSS %ld KiB, %ld threads; last minute RSS %ld KiB, %ld "
      "threads; most RSS %ld KiB, %ld threads\n",
      rssStart, threadsStart, rssEnd, threadsEnd, rssMost, threadsMost);
  std::printf(
      "soak: events sent %d (%d publishes failed), handled %zu, kicks %zu, checks %zu, "
      "portal requests %zu\n",
      sent, failedPublishes, handled, kicks, checks, portal);

  // Flat: no more than 10 % and 4 MiB of growth after warm-up, and no more
  // threads than a running check adds.
  const bool memoryFlat = rssEnd <= rssStart + std::max(4096L, rssStart / 10);
  const bool threadsFlat = threadsEnd <= threadsStart + 2;
  const bool allHandled = static_cast<int>(handled) >= sent && sent > 0;
  const bool checksRan = static_cast<int>(checks) >= minutes;
  const bool ok = stillRunning && memoryFlat && threadsFlat && allHandled && checksRan;
  std::printf("soak: verdict: %s (memory %s, threads %s, events %s, checks %s%s)\n",
              ok ? "FLAT" : "NOT FLAT", memoryFlat ? "flat" : "growing",
              threadsFlat ? "flat" : "growing", allHandled ? "all handled" : "some not handled",
              checksRan ? "every minute" : "missing", stillRunning ? "" : ", agent ended");
  return ok ? 0 : 1;
}
