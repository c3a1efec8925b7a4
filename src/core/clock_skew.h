// How far this host's clock is from the cloud service's, as the Date header
// of each cloud answer shows it. Client expiries are measured with this
// host's clock, so a board without a real-time clock that booted with a
// wrong time keeps or drops clients at the wrong moment; the watch tells the
// operator, without repeating itself at every fetch.
//
// ClockSkewWatch has internal synchronization: fetches on several threads may
// report to it at once. The parser is a pure function.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nas {

// Beyond this the clocks count as out of step.
inline constexpr std::chrono::seconds kClockSkewTolerance{120};
// While out of step, a skew that moved by more than this is told again.
inline constexpr std::chrono::seconds kClockSkewChangeWorthTelling{60};

// An HTTP Date header ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing for any
// other form, and for a year outside kEarliestHttpDateYear to
// kLatestHttpDateYear.
inline constexpr int kEarliestHttpDateYear = 1970;
inline constexpr int kLatestHttpDateYear = 2200;
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

class ClockSkewWatch {
 public:
  // One answer's Date against this host's clock when it arrived. The plain
  // line to write, if any: when the skew is first seen beyond the tolerance,
  // when it changed by more than a minute since it was last told, and once
  // when the clocks agree again.
  std::optional<std::string> observe(std::chrono::system_clock::time_point cloudDate,
                                     std::chrono::system_clock::time_point hostNow);

  // The last skew measured (this host minus the cloud; positive when this
  // host is ahead), if any answer carried a Date yet.
  std::optional<std::chrono::seconds> lastSkew() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::seconds> last_;
  std::optional<std::chrono::seconds> told_;  // while out of step: the skew last told
};

}  // namespace nas
