#include "core/check_schedule.h"

#include <utility>

#include "core/calendar_expression.h"

namespace nas {
namespace {

// Why a value that gives no valid expression gives none, in the operator's
// terms rather than the expression's.
std::string_view whyNoSchedule(std::string_view value) {
  if (value.empty()) return "it is empty";
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '-' || digits.front() == '+') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
  if (allDigits && negative) return "it is negative";
  if (allDigits && digits.find_first_not_of('0') == std::string_view::npos) return "it is 0";
  return "it is not a whole number of minutes";
}

}  // namespace

CheckSchedule checkScheduleFor(std::string_view execute_interval_min) {
  std::string expression = "0 */" + std::string(execute_interval_min) + " * * * ?";
  CheckSchedule schedule;
  if (CalendarExpression::parse(expression)) {
    schedule.expression = std::move(expression);
  } else {
    schedule.noCheckNotice = "EXECUTE_INTERVAL_MIN \"" + std::string(execute_interval_min) +
                             "\" gives no check schedule (" +
                             std::string(whyNoSchedule(execute_interval_min)) +
                             "): no periodic check will run, only the one at start-up";
  }
  return schedule;
}

}  // namespace nas
