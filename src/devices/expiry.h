// The expiry format of client authorisations.
//
// "YYYY-MM-DD HH:MM:SS", read as wall-clock time in "Asia/Shanghai" (from
// the host's zone database, looked up until a read finds it). Also accepted: several
// spaces between date and time, a one-digit hour, and a fraction of a second
// after "." or "," (ignored). Rejected: leading spaces, other trailing text,
// values out of range (month 1-12, a day that exists in that month, hour
// 0-23, minute and second 0-59).
//
// Pure functions apart from the zone lookup; thread-safe.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace nas {

inline constexpr const char* kExpiryZone = "Asia/Shanghai";

// The civil time the text names, or nothing when it is not in the format.
std::optional<cctz::civil_second> parseExpiryCivil(std::string_view text);

// Seconds since the Unix epoch of the expiry, or nothing when the text is
// not in the format or the zone cannot be loaded.
std::optional<std::int64_t> parseExpiryUnix(std::string_view text);

}  // namespace nas
