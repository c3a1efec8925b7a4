#include "platform/local_time.h"

namespace nas {

const cctz::time_zone& localZone() {
  // cctz reads TZ (a leading ":" allowed), else /etc/localtime, and falls
  // back to UTC when the zone cannot be loaded.
  static const cctz::time_zone zone = cctz::local_time_zone();
  return zone;
}

std::optional<cctz::time_zone> loadZone(const std::string& name) {
  cctz::time_zone zone;
  if (!cctz::load_time_zone(name, &zone)) return std::nullopt;
  return zone;
}

}  // namespace nas
