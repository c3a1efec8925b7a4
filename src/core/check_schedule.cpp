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

// Whether each comma-separated item of the value is a whole number (an
// optional "+" and digits; spaces may end the value). The calendar would
// also take "*", ranges and steps after a comma ("59,*" is every minute),
// which are no number of minutes.
bool wholeNumbers(std::string_view value) {
  value = value.substr(0, value.find_last_not_of(' ') + 1);
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = value.find(',', begin);
    std::string_view item =
        value.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
    if (item.starts_with('+')) item.remove_prefix(1);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (comma == std::string_view::npos) return true;
    begin = comma + 1;
  }
}

}  // namespace

CheckSchedule checkScheduleFor(std::string_view execute_interval_min) {
  std::string expression = "0 */" + std::string(execute_interval_min) + " * * * ?";
  CheckSchedule schedule;
  if (wholeNumbers(execute_interval_min) && CalendarExpression::parse(expression)) {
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
