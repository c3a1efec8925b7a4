// The agent under test, run as its own process: the built binary started
// with exactly the environment the test gives (plus PATH and TZ), so that
// the machine's SSL_CERT_FILE, SSL_CERT_DIR and proxy settings never leak
// in. Its log (standard error) is collected line by line.
//
// The agent syncs at minutes 0 and 30 of its local clock. A test that
// counts fetches or Sync lines would see one more when its run crosses
// such a minute, so unless the test names a TZ itself the agent gets a
// zone whose local clock has just passed minute 5 or 35: the next
// scheduled sync is 25 minutes away, far beyond any test. Client expiries
// carry their own zone, so nothing else the tests look at moves with it.
//
// Has internal synchronization, like ChildProcess. The destructor ends the
// agent by its PID (SIGTERM, then SIGKILL).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

class AgentProcess : public ChildProcess {
 public:
  explicit AgentProcess(const std::map<std::string, std::string>& environment,
                        const std::string& binary = defaultBinary())
      : ChildProcess({binary}, completed(environment)) {}

  // The binary built with the tests; NAS_AGENT_BINARY in the test's own
  // environment names another one (e.g. a build elsewhere).
  static std::string defaultBinary() {
    const char* other = std::getenv("NAS_AGENT_BINARY");
    return other != nullptr && *other != '\0' ? other : NAS_AGENT_BINARY;
  }

 private:
  static std::map<std::string, std::string> completed(std::map<std::string, std::string> env) {
    if (!env.count("PATH")) {
      const char* path = std::getenv("PATH");
      env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
    }
    if (!env.count("TZ")) env["TZ"] = zoneClearOfScheduledSyncs();
    return env;
  }

  // A fixed zone "Fixed/UTC-00:MM:SS" (local = UTC - MM:SS, in the form
  // the agent's zone library reads) in which the local clock now reads 5
  // minutes past a half hour.
  static std::string zoneClearOfScheduledSyncs() {
    constexpr long kHalfHour = 30 * 60;
    constexpr long kWanted = 5 * 60;
    const long now = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    const long behind = (((now - kWanted) % kHalfHour) + kHalfHour) % kHalfHour;
    char zone[32];
    std::snprintf(zone, sizeof zone, "Fixed/UTC-00:%02ld:%02ld", behind / 60, behind % 60);
    return zone;
  }
};

// The message of a log entry: the text after its "YYYY/MM/DD HH:MM:SS "
// prefix, or std::nullopt when the line does not start with one. (Read by
// hand rather than with std::regex: the benchmarks match every line of a
// check at 100,000 devices while they time it.)
inline std::optional<std::string> logMessage(const std::string& line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[i]) return std::nullopt;
  }
  return line.substr(kShape.size());
}

// Matchers for ChildProcess::waitForLine.
inline auto logEntryIs(std::string message) {
  return [message = std::move(message)](const std::string& line) {
    return logMessage(line) == message;
  };
}
inline auto plainLine() {
  return [](const std::string& line) { return !line.empty() && !logMessage(line); };
}

}  // namespace nas::testing
