#include "router/session_cookie.h"

#include "platform/ascii.h"

namespace nas {
namespace {

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    // RFC 7230's tchar, in the RFC's order.
    // clang-format off
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      // clang-format on
      return true;
    default:
      return false;
  }
}

bool isCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

// The cookie value with one pair of surrounding quotes removed; nothing
// when it holds a byte a cookie value may not carry.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"')
    raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || byte == '"' || byte == ';' || byte == '\\')
      return std::nullopt;
  }
  return raw;
}

}  // namespace

std::optional<std::string> sessKeyFromHeaders(const HttpHeaders& headers) {
  std::optional<std::string> key;
  for (const auto& [name, line] : headers) {
    if (!equalsIgnoringAsciiCase(name, "Set-Cookie")) continue;
    std::string_view pair = trimWhitespace(line);
    pair = trimWhitespace(pair.substr(0, pair.find(';')));
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view cookieName = trimWhitespace(pair.substr(0, equals));
    if (!isCookieName(cookieName) || cookieName != "sess_key") continue;
    std::optional<std::string_view> value = cookieValue(pair.substr(equals + 1));
    if (value) key = std::string(*value);
  }
  return key;
}

}  // namespace nas
