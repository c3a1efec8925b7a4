// Small helpers shared by the fault tests: counting log entries by the start
// of their message, waiting for the n-th one, reading a process's resident
// memory and thread count. Free functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

inline auto logEntryStartingWith(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) {
    const auto message = logMessage(line);
    return message && message->rfind(prefix, 0) == 0;
  };
}

inline std::size_t countStartingWith(const std::vector<std::string>& lines,
                                     const std::string& prefix) {
  return countMatching(lines, logEntryStartingWith(prefix));
}

// Waits (bounded) until at least `count` lines from `from` on match.
inline bool waitForMatches(const ChildProcess& process,
                           const std::function<bool(const std::string&)>& match, std::size_t count,
                           std::chrono::milliseconds timeout, std::size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t seen = 0; seen < count; ++seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto index = process.waitForLineIndex(match, left, from);
    if (!index) return false;
    from = *index + 1;
  }
  return true;
}

// Waits until at least `count` log entries start with `prefix`.
inline bool waitForEntries(const ChildProcess& process, const std::string& prefix,
                           std::size_t count, std::chrono::milliseconds timeout) {
  return waitForMatches(process, logEntryStartingWith(prefix), count, timeout);
}

// "02:00:00:00:HH:LL" for a number below 65536.
inline std::string testMac(int number, int prefix = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "02:00:%02x:%02x:%02x:%02x", (prefix >> 8) & 0xff, prefix & 0xff,
                (number >> 8) & 0xff, number & 0xff);
  return text;
}

struct ProcessFigures {
  long residentKiB = 0;
  long peakResidentKiB = 0;
  long threads = 0;
};

// VmRSS, VmHWM and Threads of /proc/<pid>/status; nothing once the process
// is gone.
inline std::optional<ProcessFigures> processFigures(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcessFigures figures;
  bool rss = false, threads = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      rss = std::sscanf(line.c_str(), "VmRSS: %ld", &figures.residentKiB) == 1;
    if (line.rfind("VmHWM:", 0) == 0)
      std::sscanf(line.c_str(), "VmHWM: %ld", &figures.peakResidentKiB);
    if (line.rfind("Threads:", 0) == 0)
      threads = std::sscanf(line.c_str(), "Threads: %ld", &figures.threads) == 1;
  }
  if (!rss || !threads) return std::nullopt;
  return figures;
}

}  // namespace nas::testing
