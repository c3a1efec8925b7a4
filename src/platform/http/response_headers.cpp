/*
 * Sorts header lines into `headers`, the only state carried from call to call. Lines must come in
 * the order received, because a folded line extends whichever field was added last.
 */
#include "platform/http/response_headers.h"

#include "platform/ascii.h"

namespace nas {

ResponseHeaderLine readResponseHeaderLine(std::string_view line, HttpHeaders& headers) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return ResponseHeaderLine::kStatus;
  }
  if (line.empty()) return ResponseHeaderLine::kEnd;
  // Tested before the search for a colon, so " a:b" extends the last value instead of becoming a
  // field.
  if (line.front() == ' ' || line.front() == '\t') {
    if (headers.empty()) return ResponseHeaderLine::kIgnored;
    // obsolete line folding: the line continues the previous value
    std::string_view more = trimWhitespace(line);
    if (!more.empty()) {
      if (!headers.back().second.empty()) headers.back().second += ' ';
      headers.back().second.append(more);
    }
    return ResponseHeaderLine::kField;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return ResponseHeaderLine::kIgnored;
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(trimWhitespace(line.substr(colon + 1))));
  return ResponseHeaderLine::kField;
}

}  // namespace nas
