/*
 * Splits a duration greedily into days, hours, minutes and seconds, and leaves out the units that
 * come to zero.
 */
#include "core/duration_text.h"

#include <cstdlib>

namespace nas {

std::string durationText(std::chrono::seconds duration) {
  long long left = std::llabs(duration.count());
  struct Unit {
    long long seconds;
    const char* name;
  };
  std::string text;
  for (Unit unit : {Unit{86400, "d"}, Unit{3600, "h"}, Unit{60, "min"}, Unit{1, "s"}}) {
    long long count = left / unit.seconds;
    // 3605 s leaves 5 after the hour, so minutes are skipped: "1 h 5 s".
    left %= unit.seconds;
    if (count == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + " " + unit.name;
  }
  return text.empty() ? "0 s" : text;
}

}  // namespace nas
