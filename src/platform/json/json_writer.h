// Compact JSON writing: no spaces, no trailing line break. In texts, quote
// and backslash are escaped; \n, \r, \t; other control characters as \u00xx
// (lower-case hex); <, >, & as \u003c, \u003e, \u0026; U+2028 and U+2029 as
// \u2028 and \u2029; each byte of invalid UTF-8 as \ufffd.
//
// The functions are pure; an ObjectWriter is for one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nas::json {

// Appends `text` as a quoted JSON text with the escapes above.
void appendQuoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Builds one compact JSON object, members in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter& text(std::string_view name, std::string_view value);
  ObjectWriter& integer(std::string_view name, std::int64_t value);
  ObjectWriter& boolean(std::string_view name, bool value);
  // `json` is written as it is: a nested object or array already written.
  ObjectWriter& rawJson(std::string_view name, std::string_view json);
  // The finished object; the writer starts a new, empty object afterwards.
  std::string finish();

 private:
  void startMember(std::string_view name);
  std::string out_ = "{";
};

}  // namespace nas::json
