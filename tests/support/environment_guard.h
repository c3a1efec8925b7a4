// Changes to the process environment for one test, undone when the guard
// goes: every variable set or unset through it gets its earlier value (or
// absence) back, the last change first.
//
// The environment is the process's: a guard belongs to the test's thread,
// and nothing else may read or change the environment while it lives.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nas::testing {

class EnvironmentGuard {
 public:
  EnvironmentGuard() = default;
  // Unsets `names` at once (e.g. the proxy variables of the machine).
  explicit EnvironmentGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) set(name, std::nullopt);
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

  // Sets `name` to `value`, or unsets it when there is no value.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace nas::testing
