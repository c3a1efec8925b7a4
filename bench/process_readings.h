// Readings of a process's CPU time, page faults and memory, from getrusage
// and /proc, for the scenario's figures.
//
// Free functions; safe to call from any thread (the calling thread's own
// share is what simulatorCpuSeconds leaves out).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/phase_clock.h"
#include "tests/support/child_process.h"

namespace bench {

inline double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall seconds from starting `argv` to the end of its output, which comes
// as it exits; throws, naming `what`, when it does not end or fails.
inline double secondsToExit(const std::vector<std::string>& argv, const std::string& what) {
  const auto start = Clock::now();
  nas::testing::ChildProcess child(argv, {{"PATH", "/usr/bin:/bin"}});
  // Its standard error closes as it exits; its status is only polled.
  if (!child.waitForOutputEnd(std::chrono::seconds(60)))
    throw std::runtime_error(what + " did not end");
  const double seconds = secondsSince(start);
  if (child.waitForExit(std::chrono::seconds(30)) != 0) throw std::runtime_error(what + " failed");
  return seconds;
}

// CPU of this whole process so far.
inline double ownCpuSeconds() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return cpuSeconds(self);
}

// CPU of this process less its calling thread: the simulator's threads and
// the log readers.
inline double simulatorCpuSeconds() {
  rusage self{};
  rusage thread{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_THREAD, &thread);
  return cpuSeconds(self) - cpuSeconds(thread);
}

// Field `number` of /proc/<pid>/stat (counted as in proc(5): the state is
// field 3, right after the name), or -1.
inline double statField(pid_t pid, int number) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  for (int i = 3; i <= number && fields >> field; ++i)
    if (i == number) return std::stod(field);
  return -1;
}

// CPU time (user + system, fields 14 and 15) so far.
inline double processCpuSeconds(pid_t pid) {
  const double utime = statField(pid, 14);
  const double stime = statField(pid, 15);
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minor page faults so far (field 10): fresh memory touched, which is
// costly on a virtual machine.
inline double minorFaults(pid_t pid) { return statField(pid, 10); }

// VmRSS or VmHWM in bytes.
inline double statusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024.0;
  }
  return -1;
}

}  // namespace bench
