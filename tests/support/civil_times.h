// Civil times and zones for the schedule's unit tests: a civil second
// written out, the instant it names in a zone, and a zone loaded by name
// (a failed load fails the test and gives UTC).
//
// Free functions; safe to call from any thread.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/local_time.h"

namespace nas::testing {

inline cctz::civil_second cs(int year, int month, int day, int hour, int minute, int second) {
  return cctz::civil_second(year, month, day, hour, minute, second);
}

inline cctz::time_zone zoneNamed(const std::string& name) {
  std::optional<cctz::time_zone> zone = loadZone(name);
  EXPECT_TRUE(zone) << name;
  return zone ? *zone : cctz::utc_time_zone();
}

inline std::chrono::system_clock::time_point at(const cctz::civil_second& when,
                                                const cctz::time_zone& zone) {
  return cctz::convert(when, zone);
}

}  // namespace nas::testing
