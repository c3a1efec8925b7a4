// Memory under a flood of broker messages during one long event: the built
// agent against the simulated site and the hostile broker. One event makes
// the agent kick a device whose session search the router holds unanswered
// (the handler is busy for as long as the router call's 30 s limit), and
// meanwhile the broker writes MESSAGES QoS 0 messages of SIZE bytes. Prints
// the agent's resident memory before, its most during the event (sampled
// every 50 ms, and VmHWM), and whether every message was handled once the
// router answered.
//
//   nas-mqtt-flood [MESSAGES [SIZE]]     (default 150 messages of 1 MB)
//
// NAS_AGENT_BINARY names another agent binary (e.g. an older build) to
// measure. A figure, not a test: the exit status says only whether the run
// went through (0) or not (1).
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/hostile_broker.h"

namespace {

using namespace std::chrono_literals;

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
  const std::string a1 = nas::testing::testMac(1), a2 = nas::testing::testMac(2);

  sim::Site site;
  site.cloud().setClients({{"alice", "alice-pw-1", sim::expiryText(24h), {a1, a2}}});
  site.router().setSessions({{701, a2, "alice", "192.168.10.22"}});
  nas::testing::HostileBroker broker;
  auto env = site.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  nas::testing::AgentProcess agent(env);
  if (!broker.waitForSubscribes(1, 30s) ||
      !agent.waitForLine(nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), 30s)) {
    std::cerr << "flood: the agent did not start\n" << nas::testing::dumpLines(agent.lines());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const long before = statusKiB(agent.pid(), "VmRSS");

  const std::string topic = "orv_nas_events/" + site.options().identifier;
  site.router().setNeverAnswer("ppp_online/show", true);
  broker.sendToSubscribers(nas::testing::HostileBroker::publishPacket(
      topic, R"({"name":"alice","mac":[")" + a1 + R"("]})"));
  if (!site.router().waitForHeld(1, 10s)) {
    std::cerr << "flood: the event's search did not reach the router\n";
    return 1;
  }

  std::string payload = R"({"name":"nobody","mac":[],"pad":")";
  payload += std::string(size > payload.size() + 2 ? size - payload.size() - 2 : 0, 'x') + "\"}";
  const std::string packet = nas::testing::HostileBroker::publishPacket(topic, payload);
  std::atomic<std::size_t> written{0};
  // Blocks whenever the agent stops reading.
  std::thread flood([&] {
    for (std::size_t i = 0; i < messages; ++i)
      if (broker.sendToSubscribers(packet) == 1) ++written;
  });

  // The event lasts until the router call's limit; sample well inside it.
  long most = before;
  const auto sampleEnd = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < sampleEnd) {
    most = std::max(most, statusKiB(agent.pid(), "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t writtenDuringEvent = written;
  const long peak = statusKiB(agent.pid(), "VmHWM");

  site.router().setNeverAnswer("ppp_online/show", false);
  const bool handled =
      nas::testing::waitForEntries(agent, "[mqtt][200]received msg: ", messages + 1, 120s);
  flood.join();
  const auto lines = agent.lines();
  const std::size_t losses = nas::testing::countStartingWith(lines, "[mqtt][500]Connect lost: ");

  std::printf("flood: %zu QoS 0 messages of %zu bytes during one held event\n", messages, size);
  std::printf("flood: agent RSS before %ld KiB, most during the event %ld KiB (VmHWM %ld KiB)\n",
              before, most, peak);
  std::printf("flood: messages written while the event was held: %zu of %zu\n", writtenDuringEvent,
              messages);
  std::printf("flood: all handled afterwards: %s, connection losses: %zu\n", handled ? "yes" : "no",
              losses);
  return handled && agent.running() ? 0 : 1;
}
