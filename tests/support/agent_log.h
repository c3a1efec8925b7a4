// Reading an agent's collected standard error as a whole: the sequence of
// messages, counts, and a dump for failure output. Pure functions over a
// snapshot of ChildProcess::lines().
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

// Every line as its log message; a plain line (no date prefix) as
// "plain: " and the line, so that a sequence shows where one came between.
inline std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    const auto message = logMessage(line);
    messages.push_back(message ? *message : "plain: " + line);
  }
  return messages;
}

// The plain line of an agent run with EXECUTE_INTERVAL_MIN present but
// empty (the tests' way to have only the start-up check), written after the
// first sync, and what messagesOf() shows for it.
inline const std::string kNoPeriodicCheckLine =
    "EXECUTE_INTERVAL_MIN \"\" gives no check schedule (it is empty): no periodic check will "
    "run, only the one at start-up";
inline const std::string kNoPeriodicCheckMessage = "plain: " + kNoPeriodicCheckLine;

// The plain line of an agent whose router endpoint is http:// with neither
// NAS_HTTP_PINNED_PUBKEY nor NAS_HTTP_CA_FILE (the simulated site's router
// unless a test asks for TLS), written once right before the first sync, and
// what messagesOf() shows for it.
inline const std::string kClearTextRouterLine =
    "the router login crosses the LAN in a reversible form; use https and NAS_HTTP_PINNED_PUBKEY "
    "or NAS_HTTP_CA_FILE";
inline const std::string kClearTextRouterMessage = "plain: " + kClearTextRouterLine;

inline std::size_t countMatching(const std::vector<std::string>& lines,
                                 const std::function<bool(const std::string&)>& match) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match));
}

inline std::size_t countEntries(const std::vector<std::string>& lines, const std::string& message) {
  return countMatching(lines, logEntryIs(message));
}

inline std::string dumpLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  | " + line + "\n";
  return out;
}

}  // namespace nas::testing
