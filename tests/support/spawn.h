// Starting a program from strings: the one place that turns an argument list
// and an environment into posix_spawn's argv and envp (ChildProcess, runToEnd
// and the status page's browser test start their programs through it).
//
// A free function; safe to call from any thread.
#pragma once

#include <spawn.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/support_namespace.h"

namespace nas::testing {

// Starts `argv[0]` (a path) with `argv` and exactly `environment`, its
// descriptors arranged by `actions` (and its process group, say, by
// `attributes`). Returns posix_spawn's result (0 when started, the child's
// PID then in `pid`).
inline int spawnProgram(pid_t& pid, const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& environment,
                        const posix_spawn_file_actions_t& actions,
                        const posix_spawnattr_t* attributes = nullptr) {
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  return posix_spawn(&pid, argp[0], &actions, attributes, argp.data(), envp.data());
}

}  // namespace nas::testing
