// nas-agentctl's views for a person: the status answer as aligned
// "name  value" lines, the devices and kicks answers as aligned columns
// under a header. Every device and every pending kick of the answer is
// shown. --json's answer as it came, but safe for a terminal.
//
// Pure functions of the answer text; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace nas {

std::string statusTable(std::string_view answer);
std::string devicesTable(std::string_view answer);
std::string kicksTable(std::string_view answer);
// The answer's JSON with each C1 control character (U+0080 to U+009F, which
// a terminal may take for the start of an escape sequence) written as its
// \u escape: the same JSON to a parser. The agent already escapes every
// other control character.
std::string terminalSafeJson(std::string_view answer);

}  // namespace nas
