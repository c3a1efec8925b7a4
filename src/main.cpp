// nas-agent: keeps a hotspot router's portal authorisations in step with
// the cloud management service.
//
// Start-up runs strictly in order on this thread; afterwards all work
// happens on the scheduler's job threads, the MQTT client's threads and the
// table's purge thread, and this thread only waits.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent.h"
#include "check/check_cycle.h"
#include "cloud/client_list_sync.h"
#include "cloud/event_channel.h"
#include "core/config.h"
#include "core/schedule.h"

namespace {

[[noreturn]] void waitForever() {
  std::mutex mutex;
  std::condition_variable neverSignalled;
  std::unique_lock<std::mutex> lock(mutex);
  while (true) neverSignalled.wait(lock);
}

}  // namespace

int main() {
  // Long-lived objects are never released: jobs may still be running on
  // other threads when the process ends.
  auto* agent = new nas::Agent(nas::Config::fromEnvironment());
  nas::createDeviceIndexes(agent->table);
  agent->table.startPurge();

  nas::syncNasClients(*agent);

  auto* scheduler = new nas::Scheduler();
  scheduler->addJob("sync", "0 */30 * * * ?", [agent] { nas::syncNasClients(*agent); });
  scheduler->addJob("check", "0 */" + agent->config.execute_interval_min + " * * * ?",
                    [agent] { nas::checkDeviceAuthStatus(*agent); });

  nas::checkDeviceAuthStatus(*agent);
  scheduler->start();

  auto* events = new nas::EventChannel(*agent);
  events->start();

  waitForever();
}
