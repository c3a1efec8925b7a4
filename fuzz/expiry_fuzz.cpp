// libFuzzer target for the expiry format: parseExpiryCivil and
// parseExpiryUnix.
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/expiry/.
// Besides crashes it checks that an accepted text names a valid civil time,
// that its canonical form reads back to the same time, that the two readers
// agree on what they accept, and that the instant maps back to the civil time
// wherever the zone gives that time exactly once.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/expiry.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::string canonical(const cctz::civil_second& when) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(when.year()),
                when.month(), when.day(), when.hour(), when.minute(), when.second());
  return text;
}

const cctz::time_zone& expiryZone() {
  static const cctz::time_zone zone = [] {
    cctz::time_zone loaded;
    require(cctz::load_time_zone(nas::kExpiryZone, &loaded));
    return loaded;
  }();
  return zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<cctz::civil_second> civil = nas::parseExpiryCivil(text);
  std::optional<std::int64_t> unix = nas::parseExpiryUnix(text);
  require(civil.has_value() == unix.has_value());
  if (!civil) return 0;

  // Four-digit year, the date and one space always lead an accepted text.
  require(text.size() >= 18);
  require(civil->year() >= 0 && civil->year() <= 9999);
  require(text.substr(0, 4) == canonical(*civil).substr(0, 4));
  require(text[4] == '-' && text[7] == '-' && text[10] == ' ');
  // cctz normalises out-of-range fields; an accepted text must not need it.
  require(cctz::civil_second(civil->year(), civil->month(), civil->day(), civil->hour(),
                             civil->minute(), civil->second()) == *civil);

  const std::string again = canonical(*civil);
  require(nas::parseExpiryCivil(again) == civil);
  require(nas::parseExpiryUnix(again) == unix);

  const cctz::time_zone& zone = expiryZone();
  if (zone.lookup(*civil).kind == cctz::time_zone::civil_lookup::UNIQUE) {
    // Whole seconds: a nanosecond clock ends in 2262, the format in 9999.
    const cctz::time_point<cctz::seconds> instant{cctz::seconds(*unix)};
    require(cctz::convert(instant, zone) == *civil);
  }
  return 0;
}
