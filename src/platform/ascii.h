// ASCII case folding for the names protocols compare without regard to case
// (header and cookie names, URL schemes and host names, record field names):
// only A-Z become a-z, every other byte (non-ASCII included) stays as it is,
// whatever the process's locale.
//
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nas {

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

}  // namespace nas
