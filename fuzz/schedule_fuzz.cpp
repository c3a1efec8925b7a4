// Fuzz target for CalendarExpression::parse and nextAfter.
//
// Input: four bytes choosing the starting instant and the zone, then the
// expression text. Besides crashes it checks that every next firing lies
// after the start, matches, is a first occurrence, and is the earliest one:
// when it is less than two hours away, no second in between may qualify.
//
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/schedule/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/calendar_expression.h"
#include "platform/local_time.h"

namespace {

using nas::CalendarExpression;
using Instant = std::chrono::system_clock::time_point;

constexpr std::int64_t kBruteForceSeconds = 2 * 3600;

void require(bool condition) {
  if (!condition) std::abort();
}

const std::vector<cctz::time_zone>& zones() {
  static const std::vector<cctz::time_zone> all = [] {
    std::vector<cctz::time_zone> found{cctz::utc_time_zone()};
    // New York: hour-long DST; Lord Howe: half-hour DST; Shanghai: none today.
    for (const char* name : {"America/New_York", "Australia/Lord_Howe", "Asia/Shanghai"}) {
      if (auto zone = nas::loadZone(name)) found.push_back(*zone);
    }
    return found;
  }();
  return all;
}

bool firesAt(const CalendarExpression& expression, Instant when, const cctz::time_zone& zone) {
  const cctz::civil_second local = cctz::convert(std::chrono::floor<cctz::seconds>(when), zone);
  return expression.matches(local) && Instant(zone.lookup(local).pre) == when;
}

void checkCivil(const CalendarExpression& expression, cctz::civil_second from) {
  for (int step = 0; step < 4; ++step) {
    std::optional<cctz::civil_second> next = expression.nextAfter(from);
    if (!next) return;
    require(*next > from);
    require(expression.matches(*next));
    if (*next - from <= kBruteForceSeconds) {
      for (cctz::civil_second c = from + 1; c < *next; ++c) require(!expression.matches(c));
    }
    from = *next;
  }
}

void checkInstants(const CalendarExpression& expression, Instant from,
                   const cctz::time_zone& zone) {
  for (int step = 0; step < 4; ++step) {
    std::optional<Instant> next = expression.nextAfter(from, zone);
    if (!next) return;
    require(*next > from);
    require(std::chrono::floor<cctz::seconds>(*next) == *next);
    require(firesAt(expression, *next, zone));
    if (*next - from <= std::chrono::seconds(kBruteForceSeconds)) {
      for (Instant t = std::chrono::ceil<cctz::seconds>(from); t < *next;
           t += std::chrono::seconds(1)) {
        require(t <= from || !firesAt(expression, t, zone));
      }
    }
    from = *next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t seed = static_cast<std::uint32_t>(data[0]) | (std::uint32_t{data[1]} << 8) |
                             (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 24);
  std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  std::optional<CalendarExpression> expression = CalendarExpression::parse(text);
  if (!expression) return 0;

  // Roughly 1932 to 2068, sometimes off the whole second.
  Instant start = Instant(std::chrono::seconds(946684800 + std::int64_t{seed} - (1LL << 31))) +
                  std::chrono::milliseconds(seed % 3 == 0 ? 0 : seed % 1000);
  const auto& all = zones();
  const cctz::time_zone& zone = all[(seed >> 3) % all.size()];
  // Half the time start within two hours of an offset change, where the
  // skipped and repeated local times are.
  cctz::time_zone::civil_transition change;
  if ((seed & 4) != 0 && zone.next_transition(std::chrono::floor<cctz::seconds>(start), &change)) {
    start = Instant(zone.lookup(change.to).trans) +
            std::chrono::seconds(static_cast<std::int64_t>(seed % 14401) - 7200) +
            std::chrono::milliseconds(seed % 5 == 0 ? seed % 1000 : 0);
  }
  checkInstants(*expression, start, zone);
  checkCivil(*expression, cctz::convert(std::chrono::floor<cctz::seconds>(start), zone));
  return 0;
}
