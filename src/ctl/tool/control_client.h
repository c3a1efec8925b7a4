// nas-agentctl's side of the control socket: one request, one answer read
// to the end, all within a time limit.
//
// Stateless functions; each call uses a connection of its own.
#pragma once

#include <chrono>
#include <string>

namespace nas {

struct ControlExchange {
  // kNoPermission: the socket (or a directory on its path) is there but
  // refuses this user.
  enum class Outcome { kAnswered, kUnreachable, kNoPermission, kNoAnswerInTime };
  Outcome outcome = Outcome::kUnreachable;
  std::string answer;  // kAnswered: the answer, its final line break removed
  std::string error;   // otherwise: why, for the operator
};

// Sends `request` (one line, without its line break) to the socket at `path`.
ControlExchange askAgent(const std::string& path, const std::string& request,
                         std::chrono::milliseconds limit);

}  // namespace nas
