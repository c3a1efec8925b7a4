// libFuzzer target for reading an HTTP answer's header lines
// (readResponseHeaderLine), as libcurl hands them over from a peer.
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/response_headers/.
//
// Input: the bytes of a peer's header block; each "\n" ends a line, handed
// over with its line break as libcurl does. Besides crashes it checks that
// the fields never hold more bytes than the lines that made them, that a
// field's name never holds a colon or a line break and its value no space,
// tab or line break at either end, that a status line drops every field
// before it, and that a line adds at most one field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/response_headers.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool edgeIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  nas::HttpHeaders headers;
  std::size_t linesBytes = 0;  // since the last status line
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = end == std::string_view::npos ? input : input.substr(0, end + 1);
    input.remove_prefix(line.size());
    const std::size_t before = headers.size();
    const nas::ResponseHeaderLine kind = nas::readResponseHeaderLine(line, headers);
    linesBytes += line.size();
    switch (kind) {
      case nas::ResponseHeaderLine::kStatus:
        require(headers.empty());
        linesBytes = 0;
        break;
      case nas::ResponseHeaderLine::kField:
        require(headers.size() == before || headers.size() == before + 1);
        require(!headers.empty());
        break;
      case nas::ResponseHeaderLine::kEnd:
      case nas::ResponseHeaderLine::kIgnored:
        require(headers.size() == before);
        break;
    }
    std::size_t held = 0;
    for (const auto& [name, value] : headers) {
      held += name.size() + value.size();
      require(name.find(':') == std::string::npos);
      require(name.find('\n') == std::string::npos);
      if (!value.empty()) require(!edgeIsSpace(value.front()) && !edgeIsSpace(value.back()));
    }
    require(held <= linesBytes);
  }
  return 0;
}
