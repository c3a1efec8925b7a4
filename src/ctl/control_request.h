// The control socket's requests: one line of JSON, {"request":"status"},
// {"request":"kicks"} or {"request":"devices","match":["MAC or name", ...]}
// ("match" optional), and the error answer every other line gets.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nas {

// Longest request line taken, its line break included.
inline constexpr std::size_t kMostRequestBytes = 16 * 1024;

struct StatusRequest {};
struct KicksRequest {};
struct DevicesRequest {
  std::vector<std::string> match;
};
// What was wrong, said in the error answer.
struct BadRequest {
  std::string why;
};
using ControlRequest = std::variant<StatusRequest, KicksRequest, DevicesRequest, BadRequest>;

// Reads one request line (without its line break).
ControlRequest parseControlRequest(std::string_view line);

// {"error":"..."}
std::string errorAnswer(std::string_view why);

}  // namespace nas
