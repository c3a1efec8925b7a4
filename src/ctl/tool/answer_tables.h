// nas-agentctl's views for a person: the status answer as aligned
// "name  value" lines, the devices and kicks answers as aligned columns
// under a header. Every device and every pending kick of the answer is
// shown.
//
// Pure functions of the answer text; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace nas {

std::string statusTable(std::string_view answer);
std::string devicesTable(std::string_view answer);
std::string kicksTable(std::string_view answer);

}  // namespace nas
