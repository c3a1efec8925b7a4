// nas-agent --check-config: every problem with the settings as start-up
// reads them, found without sending anything to any peer.
//
// The configuration is read by Config::fromEnvironment, the same code
// start-up runs; this adds what start-up only finds later (an endpoint that
// gives no URL, an interval that gives no schedule, a control socket or
// metrics address that cannot be used, an unreadable CA file) and the
// variables under the agent's prefixes that nothing reads (a likely typo).
//
// Free functions; thread-safe, though meant for the main thread before
// anything else runs.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/control_socket_path.h"

namespace nas {

struct SettingsProblem {
  // A warning does not stop the agent (an unknown variable); an error does,
  // or makes it fail once it runs.
  bool warning = false;
  std::string line;
};

// Every variable the agent or its platform reads under NAS_ and ORV_.
const std::vector<std::string>& knownAgentVariables();

// The problems of `config` (read from the environment `variable` answers
// for), errors first in the order start-up meets them, then the warnings;
// `environmentNames` are the names of all variables that are set. A metrics
// address in use or a control socket another process listens on is an error
// when `startingNow`, else a warning: a running agent holds them.
std::vector<SettingsProblem> settingsProblems(const Config& config,
                                              const std::vector<std::string>& environmentNames,
                                              const VariableLookup& variable,
                                              bool startingNow = false);

// The names of the process's environment variables.
std::vector<std::string> processEnvironmentNames();

// Writes each problem as one plain line ("error: ...", "warning: ...") and a
// closing verdict to standard error. True when there is no error.
bool reportSettingsProblems(const std::vector<SettingsProblem>& problems);

}  // namespace nas
