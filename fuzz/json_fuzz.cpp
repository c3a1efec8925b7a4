// libFuzzer target for the JSON reader and writer.
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/json/.
// Besides crashes and out-of-bounds reads it checks that the different ways
// of reaching a member agree and that written texts read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/json/json_writer.h"

namespace {

using nas::json::Value;

void require(bool condition) {
  if (!condition) std::abort();
}

bool within(std::string_view part, std::string_view body) {
  return part.empty() ||
         (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
}

void exercise(const Value& value, std::string_view body, int depth) {
  require(within(value.raw(), body));
  std::string text = value.text();
  std::string scratch;
  require(value.textView(&scratch) == text);
  (void)value.integer();
  (void)value.get("a.b");
  if (depth >= 6) return;
  int budget = 64;  // keeps wide inputs from taking quadratic time
  value.forEach([&](const Value& element) {
    if (--budget >= 0) exercise(element, body, depth + 1);
  });
  bool first = true;
  value.forEachMember([&](std::string_view rawKey, const Value& member) {
    require(within(rawKey, body));
    std::string key = nas::json::unescape(rawKey);
    // A single-name lookup must find the first member of that name.
    if (first && key.find('.') == std::string::npos) require(value.get(key).raw() == member.raw());
    first = false;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  exercise(Value::parse(body), body, 0);
  static const char* const kPaths[] = {"a", "Data.data", "a.a.a", "", "\xff", "b.0"};
  for (const char* path : kPaths) exercise(nas::json::get(body, path), body, 4);

  std::size_t end = 0;
  Value value = Value::readAt(body, size / 2, &end);
  require(end <= size);
  require(within(value.raw(), body));

  // Written texts read back as written once they are valid UTF-8.
  std::string once = nas::json::get(nas::json::ObjectWriter().text("k", body).finish(), "k").text();
  std::string twice =
      nas::json::get(nas::json::ObjectWriter().text("k", once).finish(), "k").text();
  require(once == twice);
  bool ascii = true;
  for (char c : body) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) require(once == body);
  return 0;
}
