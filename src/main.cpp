// nas-agent: keeps a hotspot router's portal authorisations in step with
// the cloud management service.
//
// Start-up runs strictly in order on this thread; afterwards all work
// happens on the scheduler's job threads, the MQTT client's threads and the
// table's purge thread, and this thread only waits.
#include <cctz/time_zone.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "check/check_cycle.h"
#include "cloud/client_list_sync.h"
#include "cloud/event_channel.h"
#include "core/check_schedule.h"
#include "core/config.h"
#include "core/exit_status.h"
#include "core/router_trust.h"
#include "core/schedule.h"
#include "core/settings_check.h"
#include "ctl/control_server.h"
#include "ctl/doctor.h"
#include "ctl/metrics_server.h"
#include "ctl/print_pin.h"
#include "ctl/stop_signals.h"
#include "ctl/watchdog.h"
#include "platform/environment.h"
#include "platform/heap_settings.h"
#include "platform/local_time.h"
#include "platform/log.h"
#include "platform/net/socks_proxy.h"
#include "platform/service_notify.h"
#include "usage.h"

namespace {

[[noreturn]] void waitForever() {
  std::mutex mutex;
  std::condition_variable neverSignalled;
  std::unique_lock<std::mutex> lock(mutex);
  while (true) neverSignalled.wait(lock);
}

// Registers a job whose expression is known to be valid (a constant, or one
// checkScheduleFor has read); a refusal would be a fault of this program, so
// it is said rather than passed over.
void addKnownJob(nas::Scheduler& scheduler, const std::string& name, const std::string& expression,
                 std::function<void()> run) {
  if (!scheduler.addJob(name, expression, std::move(run)))
    nas::plainErrorLine("schedule: " + name + " job not registered: \"" + expression +
                        "\" is no calendar expression");
}

// One check, then its outcome as the service status line.
void checkAndReport(nas::Agent& agent) {
  nas::CheckSummary summary = nas::checkDeviceAuthStatus(agent);
  nas::notifyStatus(std::to_string(summary.devices) + " devices, " +
                    std::to_string(summary.online) + " online, " +
                    std::to_string(summary.authenticated) + " authenticated, last check " +
                    cctz::format("%H:%M:%S", std::chrono::system_clock::now(), nas::localZone()));
}

// The control socket and the metrics endpoint, each when its setting is
// there: what stops either, as plain lines (both are tried).
std::vector<std::string> startOperatorViews(nas::Agent& agent, nas::ProgressWatch& progress) {
  std::vector<std::string> problems;
  if (!agent.config.control_socket.empty()) {
    auto* control = new nas::ControlServer(agent, agent.config.control_socket);
    if (nas::ErrorText problem = control->listen())
      problems.push_back(*problem);
    else
      control->start();
  }
  if (!agent.config.metrics_host.empty()) {
    auto* metrics = new nas::MetricsServer(agent, progress);
    if (nas::ErrorText problem =
            metrics->start(agent.config.metrics_host, agent.config.metrics_port))
      problems.push_back(*problem);
  }
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  // Only these words mean anything; every other argument is ignored.
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == nas::kPrintPinOption)
    return nas::printPinCommand(std::vector<std::string>(argv + 2, argv + argc));
  if (first == "--help") {
    std::fputs(nas::kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::puts("nas-agent " NAS_AGENT_VERSION);
    return 0;
  }
  if (first == "--check-config") {
    nas::Config config = nas::Config::fromEnvironment();
    const bool good = nas::reportSettingsProblems(
        nas::settingsProblems(config, nas::processEnvironmentNames(), nas::environmentVariable));
    return good ? 0 : static_cast<int>(nas::ExitStatus::BadSettings);
  }
  if (first == "--doctor") {
    const bool json = argc > 2 && std::strcmp(argv[2], "--json") == 0;
    const bool good = nas::runDoctor(nas::Config::fromEnvironment(), json);
    // A peer given up on may still hold a thread: end without unwinding.
    std::fflush(stdout);
    std::_Exit(good ? 0 : 1);
  }

  nas::configureHeap();

  // Before any other thread is made: only the stop's own thread takes the
  // signals.
  nas::blockStopSignals();
  auto* stop = new nas::StopOnSignal();
  stop->start();

  // Long-lived objects are never released: jobs may still be running on
  // other threads when the process ends.
  nas::Config config = nas::Config::fromEnvironment();
  if (first == "--check-config-first") {
    // The unit's start: a wrong setting ends it with a status the service
    // manager does not restart on; warnings are said and the agent starts.
    if (!nas::reportSettingsProblems(nas::settingsProblems(config, nas::processEnvironmentNames(),
                                                           nas::environmentVariable, true)))
      nas::exitWith(nas::ExitStatus::BadSettings);
  }
  // What stops the start-up is said all at once, before the first sync, and
  // the agent stops once (status 1): the unusable settings, or else what
  // stops the operator's views, which are tried only with usable settings
  // (a misread one must not replace a socket).
  std::vector<std::string> problems = config.unusable_overrides;
  if (std::optional<std::string> problem = nas::brokerIdentityProblem(config))
    problems.push_back(*problem);
  if (problems.empty()) {
    // Only said: the cloud service or the router refuses the agent as before.
    for (const std::string& missing : config.missing_secrets) nas::plainErrorLine(missing);
    if (std::optional<std::string> notice = nas::unusedAllProxyNoticeFromEnvironment())
      nas::plainErrorLine(*notice);
  }
  auto* agent = new nas::Agent(std::move(config));
  nas::createDeviceIndexes(agent->table);
  agent->table.startPurge();
  // Pings through the start-up too: on a large site its sync and check can
  // take longer than the watchdog interval.
  const std::chrono::microseconds watchdogInterval(nas::watchdogIntervalMicroseconds());
  auto* progress = new nas::ProgressWatch(
      agent->table, watchdogInterval.count() > 0 ? watchdogInterval : nas::kDefaultProgressBound);
  if (watchdogInterval.count() > 0) nas::startWatchdog(*progress, watchdogInterval);
  // Before the first sync, so that a long start-up can be looked into.
  if (problems.empty()) problems = startOperatorViews(*agent, *progress);
  if (!problems.empty()) nas::fatalPlain(nas::ExitStatus::FatalCondition, problems);
  if (!agent->config.control_socket.empty()) stop->removeSocketAtStop(agent->config.control_socket);

  // Once, when the agent is about to work: not before a start-up that ends
  // over a setting.
  if (std::optional<std::string> notice =
          nas::clearTextRouterNotice(agent->config.nas_http_endpoint, agent->config.router_trust))
    nas::plainErrorLine(*notice);
  nas::syncNasClients(*agent);

  auto* scheduler = new nas::Scheduler();
  addKnownJob(*scheduler, "sync", "0 */30 * * * ?", [agent] { nas::syncNasClients(*agent); });
  nas::CheckSchedule checkSchedule = nas::checkScheduleFor(agent->config.execute_interval_min);
  if (checkSchedule.expression)
    addKnownJob(*scheduler, "check", *checkSchedule.expression,
                [agent] { checkAndReport(*agent); });
  else
    nas::plainErrorLine(checkSchedule.noCheckNotice);

  checkAndReport(*agent);
  agent->router.endStartUp();
  scheduler->start();
  // Pending kicks are tried on their own where checks are far apart or
  // absent.
  agent->pendingKickTimer.start();
  progress->watchScheduler(*scheduler);

  auto* events = new nas::EventChannel(*agent);
  stop->disconnectAtStop([events](std::chrono::milliseconds limit) { events->disconnect(limit); });
  events->start();
  nas::notifyReady();

  waitForever();
}
