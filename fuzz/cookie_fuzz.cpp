// libFuzzer target for reading the router's session key out of the login
// answer's Set-Cookie headers (sessKeyFromHeaders).
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/cookie/.
//
// Input: header lines separated by "\n"; each is "name:value" (a line
// without a colon is a Set-Cookie value). Besides crashes it checks that a
// key found is a valid cookie value taken from one of the headers, that the
// last header carrying an acceptable key decides, and that headers of other
// names change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "router/session_cookie.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

nas::HttpHeaders headersOf(std::string_view input) {
  nas::HttpHeaders headers;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers.emplace_back("Set-Cookie", std::string(line));
    } else {
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
  }
  return headers;
}

bool isCookieValueByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && c != '"' && c != ';' && c != '\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nas::HttpHeaders headers =
      headersOf(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::optional<std::string> key = nas::sessKeyFromHeaders(headers);

  // Header by header: the last one that yields a key is the one kept.
  std::optional<std::string> lastSingle;
  for (const auto& header : headers) {
    if (auto single = nas::sessKeyFromHeaders({header})) lastSingle = single;
  }
  require(key == lastSingle);

  if (key) {
    for (char c : *key) require(isCookieValueByte(static_cast<unsigned char>(c)));
    bool fromSomeHeader = false;
    for (const auto& [name, value] : headers)
      fromSomeHeader = fromSomeHeader || value.find(*key) != std::string::npos;
    require(fromSomeHeader);
  }

  // Other headers are not read, whatever they hold.
  nas::HttpHeaders withOthers;
  for (const auto& [name, value] : headers) {
    withOthers.emplace_back("X-Set-Cookie", value);
    withOthers.emplace_back(name, value);
    withOthers.emplace_back("Cookie", value);
  }
  require(nas::sessKeyFromHeaders(withOthers) == key);

  // A well-formed cookie after all of them wins.
  nas::HttpHeaders withFinal = headers;
  withFinal.emplace_back("set-cookie", "sess_key=\"final\"; path=/");
  require(nas::sessKeyFromHeaders(withFinal) == std::optional<std::string>("final"));
  return 0;
}
