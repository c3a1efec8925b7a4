// The agent under test, run as its own process: the built binary started
// with exactly the environment the test gives (plus PATH), so that the
// machine's SSL_CERT_FILE, SSL_CERT_DIR and proxy settings never leak in.
// Its log (standard error) is collected line by line.
//
// Has internal synchronization, like ChildProcess. The destructor ends the
// agent by its PID (SIGTERM, then SIGKILL).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"

namespace e2e {

class AgentProcess : public ChildProcess {
 public:
  explicit AgentProcess(const std::map<std::string, std::string>& environment,
                        const std::string& binary = defaultBinary())
      : ChildProcess({binary}, withPath(environment)) {}

  // The binary built with the tests; NAS_AGENT_BINARY in the test's own
  // environment names another one (e.g. a build elsewhere).
  static std::string defaultBinary() {
    const char* other = std::getenv("NAS_AGENT_BINARY");
    return other != nullptr && *other != '\0' ? other : NAS_AGENT_BINARY;
  }

 private:
  static std::map<std::string, std::string> withPath(std::map<std::string, std::string> env) {
    if (!env.count("PATH")) {
      const char* path = std::getenv("PATH");
      env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
    }
    return env;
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

}  // namespace e2e
