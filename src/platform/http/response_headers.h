// Reading an HTTP answer's header lines as libcurl hands them over, one at a
// time: the status line that starts each response on the way (redirects,
// 100-continue, a proxy's CONNECT answer), "name: value" fields, obsolete
// line folding, and the empty line that ends them. Whatever a peer sends, a
// line adds at most one field and never more than its own bytes.
//
// A pure function on plain values: thread-safe, and fuzzable.
#pragma once

#include <string_view>

#include "platform/http/http_client.h"

namespace nas {

enum class ResponseHeaderLine {
  kStatus,   // a new response starts: the fields gathered so far were dropped
  kField,    // a field was added, or the last one continued
  kEnd,      // the empty line after the fields
  kIgnored,  // neither (no colon, or folding with no field before it)
};

// Takes one line (its line break included or not) into `headers`: names as
// sent, values with the spaces and tabs around them taken off.
ResponseHeaderLine readResponseHeaderLine(std::string_view line, HttpHeaders& headers);

}  // namespace nas
