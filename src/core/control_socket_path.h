// Where the control socket lies, found the same way by the agent and by
// nas-agentctl: NAS_CONTROL_SOCKET, else control.sock in the runtime
// directory the service manager made (RUNTIME_DIRECTORY), else nowhere.
//
// Pure functions of the lookup given; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace nas {

// Longest path a unix socket address holds (sun_path less its final NUL).
inline constexpr std::size_t kMostSocketPathBytes = 107;
// The unit's runtime directory, where nas-agentctl looks without either variable.
inline constexpr const char* kUnitControlSocket = "/run/nas-agent/control.sock";

using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The path, or nothing when neither variable is set (a set but empty one
// counts as absent). A runtime directory given as a colon-separated list
// means its first entry.
inline std::optional<std::string> controlSocketPath(const VariableLookup& variable) {
  if (std::optional<std::string> path = variable("NAS_CONTROL_SOCKET"); path && !path->empty())
    return path;
  std::optional<std::string> runtime = variable("RUNTIME_DIRECTORY");
  if (!runtime || runtime->empty()) return std::nullopt;
  std::string directory = runtime->substr(0, runtime->find(':'));
  if (directory.empty()) return std::nullopt;
  if (directory.back() != '/') directory += '/';
  return directory + "control.sock";
}

}  // namespace nas
