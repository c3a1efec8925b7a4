// Instants as the operator's views show them: local wall-clock time
// ("2026-12-17 09:30:05", the agent's zone), and a steady-clock instant
// placed on the wall clock.
//
// Pure functions; thread-safe.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <string>

#include "platform/local_time.h"

namespace nas {

inline std::string localTimeText(std::chrono::system_clock::time_point when) {
  return cctz::format("%Y-%m-%d %H:%M:%S", when, localZone());
}

inline std::chrono::system_clock::time_point onWallClock(std::chrono::steady_clock::time_point at) {
  const auto ago = std::chrono::steady_clock::now() - at;
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
}

}  // namespace nas
