/*
 * Builds query strings, passing each name and value through the encoder so that "&" or "=" inside
 * them cannot be taken for a separator.
 */
#include "platform/http/url_encoding.h"

#include <algorithm>

namespace nas {

std::string formEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three output bytes for one input byte, so appending never reallocates.
  out.reserve(text.size() * 3);
  for (char c : text) {
    // Where char is signed, 0xff would be negative and its shifted value would index outside kHex.
    unsigned char byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                      byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::string formQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Names are compared as given, before encoding.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query.push_back('&');
    query += formEncode(name);
    query.push_back('=');
    query += formEncode(value);
  }
  return query;
}

}  // namespace nas
