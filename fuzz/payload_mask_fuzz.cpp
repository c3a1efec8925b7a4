// libFuzzer target for the received-message mask: event payloads come from a
// clear-text broker connection, so the mask reads whatever arrives.
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/payload_mask/.
// Besides crashes and out-of-bounds reads it checks that a
// password member placed after the input's bytes, in an object they may
// break in any way, is masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/payload_mask.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)nas::maskedPayloadText(input);
  (void)nas::maskPasswords(input);

  // The input as a member value before the password, made a JSON text when
  // it is no whole value of its own: the password after it must not show.
  std::string member;
  for (char c : input)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) member += c;
  if (member.find("Zq7Secret") != std::string::npos) return 0;  // shown as the note, rightly
  const std::string wrapped =
      R"({"note":")" + member + R"(","password":"Zq7Secret","mac":[")" + member + R"("]})";
  require(nas::maskedPayloadText(wrapped).find("Zq7Secret") == std::string::npos);

  // And the input as raw bytes before the password member: however it
  // breaks the object, the password after it must not show either.
  if (input.find("Zq7Secret") != std::string_view::npos) return 0;
  const std::string raw = R"({"note":)" + std::string(input) + R"(,"password":"Zq7Secret"})";
  require(nas::maskedPayloadText(raw).find("Zq7Secret") == std::string::npos);
  return 0;
}
