// The process's environment variables, read: one way for every setting the
// agent and nas-agentctl take from their environment.
//
// Safe from any thread as long as nothing sets the environment meanwhile
// (the agent never does; tests set it before what they start reads it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nas {

// The variable's value; nothing when it is not set (set and empty is "").
std::optional<std::string> environmentVariable(const std::string& name);

// The variable's value when it is set and not empty, else `fallback`.
std::string environmentOr(const std::string& name, std::string_view fallback = {});

}  // namespace nas
