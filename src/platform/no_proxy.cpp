/*
 * Decides whether a host is covered by a comma-separated no-proxy list, and whether a host names
 * this machine. Both work on the text alone, lowercased and without IPv6 brackets, and no name is
 * looked up.
 */
#include "platform/no_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "platform/ascii.h"

namespace nas {
namespace {

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// "host:port" -> "host"; "[v6]:port" -> "v6"; a bare IPv6 literal stays.
std::string_view withoutPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    // "[::1]:443" gives "::1". Without a closing bracket the entry is kept whole.
    std::size_t close = entry.find(']');
    return close == std::string_view::npos ? entry : entry.substr(1, close - 1);
  }
  std::size_t colon = entry.find(':');
  // Only a single colon marks a port: "example.com:8080" loses it, while "::1" has more than one
  // and stays.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
    return entry.substr(0, colon);
  return entry;
}

}  // namespace

bool noProxyMatches(std::string_view list, std::string_view host) {
  std::string name = lowerAscii(stripBrackets(host));
  while (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view entry = trimBlanks(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // One past the end stops the loop after the last entry. A list ending in a comma gives one
    // more, empty entry, which is skipped.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string pattern = lowerAscii(withoutPort(entry));
    while (!pattern.empty() && pattern.front() == '.') pattern.erase(0, 1);
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    // A suffix counts only at a label boundary. For the pattern "example.com" (11),
    // "a.example.com" (13) has a dot at index 1 and matches; "badexample.com" (14) has 'd' at
    // index 2 and does not.
    if (name.size() > pattern.size() &&
        name.compare(name.size() - pattern.size(), pattern.size(), pattern) == 0 &&
        name[name.size() - pattern.size() - 1] == '.')
      return true;
  }
  return false;
}

bool isLoopbackHost(std::string_view host) {
  std::string name = lowerAscii(stripBrackets(host));
  // ".localhost" has 10 characters, so at least one must stand before it.
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  unsigned char address[16];
  if (inet_pton(AF_INET, name.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // ::ffff:a.b.c.d is the IPv4 address a.b.c.d on a dual-stack socket, so
    // ::ffff:127.x.y.z reaches this host as surely as 127.x.y.z does.
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(address, address + 12, kMappedPrefix)) return address[12] == 127;
    return std::equal(address, address + 16, kLoopback6);
  }
  return false;
}

}  // namespace nas
