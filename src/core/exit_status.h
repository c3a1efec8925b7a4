// The agent's exit statuses and the one way it ends itself on a fatal
// condition: the README's "Exit statuses" table in code. Killed by a signal,
// the agent ends with that signal's status instead.
//
// Stateless; `fatal` and `fatalPlain` may be called from any thread and end
// the process at once (see exitProcess: nothing is unwound).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nas {

enum class ExitStatus : int {
  // An orderly stop on SIGTERM or SIGINT.
  StoppedInOrder = 0,
  // The cloud service rejected the identifier or access key, the router
  // refused the web login, a request could not be built (an endpoint that
  // is not a valid URL), or an override is unusable (ORV_MQTT_PORT), or
  // an operator's addition cannot be set up (NAS_METRICS_ADDR, the control
  // socket).
  FatalCondition = 1,
  // The first broker connection or the subscription failed at start-up.
  NoBrokerAtStartUp = 2,
  // --check-config (or --check-config-first) found a setting that is wrong
  // (EX_CONFIG): the service manager does not restart on it.
  BadSettings = 78,
};

// A fatal end in one call: writes `line` as a log entry (dated,
// platform/log.h) and ends the process with `status`.
[[noreturn]] void fatal(ExitStatus status, std::string_view line);

// The same with plain error lines (no date, no tag), each of `lines` in
// order: the form of the agent's own notices and of transport errors.
[[noreturn]] void fatalPlain(ExitStatus status, std::string_view line);
[[noreturn]] void fatalPlain(ExitStatus status, const std::vector<std::string>& lines);

// Ends the process with `status` and writes nothing: for a caller that has
// written why (fatal and fatalPlain do both).
[[noreturn]] void exitWith(ExitStatus status);

}  // namespace nas
