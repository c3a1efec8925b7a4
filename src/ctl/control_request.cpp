/*
 * Turns one line of JSON into a typed request, or into a BadRequest whose text errorAnswer can
 * wrap as the reply. Wrong input comes back as a value of the variant.
 */
#include "ctl/control_request.h"

#include "platform/json/json.h"
#include "platform/json/json_writer.h"

namespace nas {

ControlRequest parseControlRequest(std::string_view line) {
  json::Value request = json::Value::parse(line);
  if (request.kind() != json::Kind::kObject) return BadRequest{"the request is no JSON object"};
  json::Value name = request.get("request");
  if (name.kind() != json::Kind::kString) return BadRequest{"the request names no \"request\""};
  const std::string command = name.text();
  if (command == "status") return StatusRequest{};
  if (command == "kicks") return KicksRequest{};
  if (command != "devices") return BadRequest{"unknown request"};
  DevicesRequest devices;
  json::Value match = request.get("match");
  // A missing or null list leaves match empty, the same result as [].
  if (!match.present() || match.kind() == json::Kind::kNull) return devices;
  if (match.kind() != json::Kind::kArray) return BadRequest{"\"match\" is no list of texts"};
  // The callback cannot return the error itself, so a wrong item is noted here and the whole
  // request refused once the list is done.
  bool allTexts = true;
  match.forEach([&](const json::Value& pick) {
    if (pick.kind() != json::Kind::kString)
      allTexts = false;
    else
      devices.match.push_back(pick.text());
  });
  if (!allTexts) return BadRequest{"\"match\" is no list of texts"};
  return devices;
}

std::string errorAnswer(std::string_view why) {
  return json::ObjectWriter().text("error", why).finish();
}

}  // namespace nas
