/*
 * Runs controlSocketPath() on small maps standing in for the environment, so no real variable is
 * read or changed.
 */
#include "core/control_socket_path.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace nas {
namespace {

// Rows pair the variables set with the path expected; an absent path means no control socket. A
// list such as ":/run/other" has an empty first entry and gives none: the second entry is not
// tried.
TEST(ControlSocketPathTest, NamedPathElseTheRuntimeDirectoryElseNone) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> variables;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases{
      {"neither", {}, std::nullopt},
      {"named", {{"NAS_CONTROL_SOCKET", "/tmp/x.sock"}}, "/tmp/x.sock"},
      {"named wins",
       {{"NAS_CONTROL_SOCKET", "/tmp/x.sock"}, {"RUNTIME_DIRECTORY", "/run/nas-agent"}},
       "/tmp/x.sock"},
      {"named but empty",
       {{"NAS_CONTROL_SOCKET", ""}, {"RUNTIME_DIRECTORY", "/run/nas-agent"}},
       "/run/nas-agent/control.sock"},
      {"runtime directory with a slash",
       {{"RUNTIME_DIRECTORY", "/run/nas-agent/"}},
       "/run/nas-agent/control.sock"},
      {"several runtime directories: the first",
       {{"RUNTIME_DIRECTORY", "/run/nas-agent:/run/other"}},
       "/run/nas-agent/control.sock"},
      {"runtime directory empty", {{"RUNTIME_DIRECTORY", ""}}, std::nullopt},
      {"runtime directory list starting empty",
       {{"RUNTIME_DIRECTORY", ":/run/other"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const VariableLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto found = c.variables.find(name);
      // Absent is told apart from empty here; controlSocketPath() itself must treat an empty text
      // like an absent one, which the two "empty" rows check.
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(controlSocketPath(lookup), c.path) << c.label;
  }
}

}  // namespace
}  // namespace nas
