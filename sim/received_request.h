// What a fake peer saw of one HTTP request, exactly as it arrived. A plain
// value; copies are independent.
#pragma once

#include <httplib.h>

#include <string>

namespace sim {

struct ReceivedRequest {
  std::string method;
  std::string path;          // decoded path, without the query
  std::string target;        // request target as sent: path and raw query
  std::string rawQuery;      // the part of `target` after "?", undecoded ("" when none)
  httplib::Headers headers;  // names compared case-insensitively
  std::string body;          // bytes as received

  // First value of header `name` ("" when absent).
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::size_t headerCount(const std::string& name) const { return headers.count(name); }

  static ReceivedRequest from(const httplib::Request& req) {
    ReceivedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    const auto query = req.target.find('?');
    if (query != std::string::npos) r.rawQuery = req.target.substr(query + 1);
    r.headers = req.headers;
    // The server adds these of its own; they were never on the wire.
    for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
      r.headers.erase(added);
    }
    r.body = req.body;
    return r;
  }
};

}  // namespace sim
