// When the authorisation check runs after start-up: the calendar expression
// made from EXECUTE_INTERVAL_MIN, or, when that gives none, why not.
//
// The value is pasted into "0 */N * * * ?" as it stands, so a whole number
// or a list of them that the calendar expression accepts there ("05", "+5",
// "7,30", "5 ") is a schedule, and everything else (empty, 0, negative,
// "5m", and items that are no number such as "59,*") means no periodic check
// at all: only the start-up run happens. That is kept, but said once at
// start-up, since an agent that never checks again is otherwise silent.
//
// Pure function; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nas {

struct CheckSchedule {
  // The check job's expression; nothing when no periodic check runs.
  std::optional<std::string> expression;
  // With no expression: the start-up line saying so and why.
  std::string noCheckNotice;
};

CheckSchedule checkScheduleFor(std::string_view execute_interval_min);

}  // namespace nas
