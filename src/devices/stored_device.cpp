/*
 * Turns a device into compact JSON and back. Writing emits the fields in a fixed order. Reading
 * walks the members once, ranks each name against every field, and lets assign() overwrite a field
 * only on a better match than before; fields that nothing matches keep their defaults.
 */
#include "devices/stored_device.h"

#include <array>

#include "platform/ascii.h"
#include "platform/json/json.h"
#include "platform/json/json_writer.h"

namespace nas {
namespace {

// These values index kFieldNames and the matched array, so both lists must keep the same order,
// with kFieldCount last.
enum Field { kAuth, kOnline, kName, kIP, kMac, kPassword, kExpiredAt, kFieldCount };

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "Auth", "Online", "Name", "IP", "Mac", "Password", "ExpiredAt"};

void assign(Device& device, Field field, const json::Value& value) {
  switch (field) {
    case kAuth:
      device.Auth = value.kind() == json::Kind::kTrue;
      return;
    case kOnline:
      device.Online = value.kind() == json::Kind::kTrue;
      return;
    default:
      break;
  }
  // A value that is not a string empties the field yet still counts as its match: after "Name":1,
  // a later "name":"x" is not taken.
  std::string text = value.kind() == json::Kind::kString ? value.text() : std::string();
  switch (field) {
    case kName:
      device.Name = std::move(text);
      break;
    case kIP:
      device.IP = std::move(text);
      break;
    case kMac:
      device.Mac = std::move(text);
      break;
    case kPassword:
      device.Password = std::move(text);
      break;
    case kExpiredAt:
      device.ExpiredAt = std::move(text);
      break;
    default:
      break;
  }
}

}  // namespace

std::string toStoredJson(const Device& device) {
  return json::ObjectWriter()
      .boolean("Auth", device.Auth)
      .boolean("Online", device.Online)
      .text("Name", device.Name)
      .text("IP", device.IP)
      .text("Mac", device.Mac)
      .text("Password", device.Password)
      .text("ExpiredAt", device.ExpiredAt)
      .finish();
}

Device fromStoredJson(std::string_view json) {
  // Per field, the first member named exactly like it wins; failing that,
  // the first member whose name differs from it only in letter case.
  enum Match { kNone, kCaseless, kExact };
  std::array<Match, kFieldCount> matched{};
  Device device;
  json::Value::parse(json).forEachMember([&](std::string_view rawKey, const json::Value& value) {
    std::string unescaped;
    std::string_view name = rawKey;
    // The unescaped string is declared outside this branch because name may view it until the
    // member is done.
    if (rawKey.find('\\') != std::string_view::npos) {
      unescaped = json::unescape(rawKey);
      name = unescaped;
    }
    for (int field = 0; field < kFieldCount; ++field) {
      Match match = name == kFieldNames[field]                          ? kExact
                    : equalsIgnoringAsciiCase(name, kFieldNames[field]) ? kCaseless
                                                                        : kNone;
      // Strictly greater keeps the first of equal matches: after NAME, a second caseless name is
      // skipped, but an exact Name still overwrites.
      if (match > matched[field]) {
        matched[field] = match;
        assign(device, static_cast<Field>(field), value);
      }
    }
  });
  return device;
}

}  // namespace nas
