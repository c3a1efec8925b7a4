// libFuzzer target for the control socket's request parser
// (parseControlRequest), which reads what any local client writes.
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/control_request/.
//
// Input: one request line. Besides crashes it checks that a refusal gives one
// of the parser's reasons and that its error answer reads back as that
// reason, and that a devices request written out again reads back with as
// many picks, the same ones from the first reading back on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ctl/control_request.h"
#include "platform/json/json.h"
#include "platform/json/json_writer.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool knownReason(const std::string& why) {
  for (const char* reason : {"the request is no JSON object", "the request names no \"request\"",
                             "unknown request", "\"match\" is no list of texts"})
    if (why == reason) return true;
  return false;
}

std::string devicesRequestLine(const std::vector<std::string>& match) {
  std::string list = "[";
  for (const std::string& pick : match) {
    if (list.size() > 1) list += ',';
    nas::json::appendQuoted(list, pick);
  }
  list += ']';
  return nas::json::ObjectWriter().text("request", "devices").rawJson("match", list).finish();
}

// The picks of a devices request written out with `match`, read again.
std::vector<std::string> rereadPicks(const std::vector<std::string>& match) {
  const nas::ControlRequest again = nas::parseControlRequest(devicesRequestLine(match));
  const auto* devices = std::get_if<nas::DevicesRequest>(&again);
  require(devices != nullptr);
  return devices->match;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const nas::ControlRequest request = nas::parseControlRequest(line);
  if (const auto* bad = std::get_if<nas::BadRequest>(&request)) {
    require(knownReason(bad->why));
    const std::string text = nas::errorAnswer(bad->why);
    const nas::json::Value answer = nas::json::Value::parse(text);  // a view into `text`
    require(answer.kind() == nas::json::Kind::kObject);
    require(answer.get("error").text() == bad->why);
  } else if (const auto* devices = std::get_if<nas::DevicesRequest>(&request)) {
    // Written out, the picks read back as many; a text cut short may carry
    // bytes that are no UTF-8, written as U+FFFD, so only from the first
    // reading back on do they stay the same.
    const std::vector<std::string> once = rereadPicks(devices->match);
    require(once.size() == devices->match.size());
    require(rereadPicks(once) == once);
  }
  return 0;
}
