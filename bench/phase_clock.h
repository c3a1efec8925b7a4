// The scenario's clock and the bound on each of its phases.
//
// Constants and a pure function; safe from any thread.
#pragma once

#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

// No phase waits longer than this for the agent or a child.
constexpr std::chrono::seconds kPhaseLimit{900};

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench
