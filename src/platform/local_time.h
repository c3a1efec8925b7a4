// The process's local time zone and the fixed zones the agent reads.
//
// The local zone is the zone named by TZ, else the host's default zone
// (/etc/localtime), else UTC. It is resolved once, at first use, and shared
// by the log and the schedule so both always agree.
//
// Thread-safe.
#pragma once

#include <cctz/time_zone.h>

#include <optional>
#include <string>

namespace nas {

const cctz::time_zone& localZone();

// Loads `name` (for example "Asia/Shanghai") from the host's zone database,
// each call anew; nothing when the database has no such zone.
std::optional<cctz::time_zone> loadZone(const std::string& name);

}  // namespace nas
