// ASCII case folding for the names protocols compare without regard to case
// (header and cookie names, URL schemes and host names, record field names):
// only A-Z become a-z, every other byte (non-ASCII included) stays as it is,
// whatever the process's locale. And trimming ASCII white space from the
// ends of a text (list entries, header values, cookie pairs).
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

// `text` without the bytes of `strip` at either end.
constexpr std::string_view trimAscii(std::string_view text, std::string_view strip) {
  const std::size_t first = text.find_first_not_of(strip);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

// Without spaces and tabs at either end (a list's entries).
constexpr std::string_view trimBlanks(std::string_view text) { return trimAscii(text, " \t"); }

// Without spaces, tabs, CRs and LFs at either end (a header's value).
constexpr std::string_view trimWhitespace(std::string_view text) {
  return trimAscii(text, " \t\r\n");
}

}  // namespace nas
