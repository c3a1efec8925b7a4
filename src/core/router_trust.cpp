/*
 * Turns the two optional trust settings into what the router's requests carry, or into a list of
 * problems. readRouterTrust has the pins checked by readPinList and rejoined by curlPinList, has
 * the CA file checked, and then holds the settings against each other and against the endpoint. It
 * gathers problems instead of stopping at the first, and a single one empties the trust.
 */
#include "core/router_trust.h"

#include "platform/ascii.h"
#include "platform/certificates.h"

namespace nas {
namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 takes "\"" + std::string(...) for an
  // overlapping copy (-Wrestrict) in a Release build.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

// A variable's value; set but empty counts as absent.
std::string setting(const EnvironmentLookup& environment, const char* name) {
  return environment(name).value_or("");
}

}  // namespace

PinListReading readPinList(std::string_view value) {
  PinListReading reading;
  // Drops the pins read so far, so a list with one bad item yields none of them.
  auto refuse = [&](const std::string& why) {
    reading.pins.clear();
    reading.problem = std::string(kPinnedPubkeyVariable) +
                      " is not a list of sha256//BASE64 pins separated by \";\": " + quoted(value) +
                      " (" + why + ")";
    return reading;
  };
  std::size_t start = 0;
  int number = 0;
  for (;;) {
    const std::size_t end = value.find(';', start);
    // After a trailing ";" start equals the value's size, where substr gives an empty view and
    // does not throw: "PIN;" is refused because item 2 is empty.
    const std::string_view item = trimmedSpaces(
        value.substr(start, end == std::string_view::npos ? value.npos : end - start));
    ++number;
    if (item.empty()) return refuse("item " + std::to_string(number) + " is empty");
    if (!isPublicKeyPin(item))
      return refuse(quoted(item) +
                    " is not \"sha256//\" followed by the Base64 of a 32-byte SHA-256");
    reading.pins.emplace_back(item);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return reading;
}

std::string curlPinList(const std::vector<std::string>& pins) {
  std::string joined;
  for (const std::string& pin : pins) {
    if (!joined.empty()) joined += ';';
    joined += pin;
  }
  return joined;
}

bool isClearTextEndpoint(std::string_view endpoint) {
  return endpoint.size() >= 7 && lowerAscii(std::string(endpoint.substr(0, 7))) == "http://";
}

RouterTrustReading readRouterTrust(const EnvironmentLookup& environment,
                                   const std::string& endpoint) {
  RouterTrustReading reading;
  const std::string pins = setting(environment, kPinnedPubkeyVariable);
  const std::string caFile = setting(environment, kRouterCaFileVariable);
  if (!pins.empty()) {
    PinListReading list = readPinList(pins);
    if (list.problem)
      reading.problems.push_back(*list.problem);
    else
      reading.trust.pinnedPublicKeys = curlPinList(list.pins);
  }
  if (!caFile.empty()) {
    if (std::optional<std::string> problem = certificateFileProblem(caFile))
      reading.problems.push_back(std::string(kRouterCaFileVariable) +
                                 " cannot be used: " + quoted(caFile) + ": " + *problem);
    else
      reading.trust.caFile = caFile;
  }
  // Tests the raw values, so the clash is reported even when one of them was already refused on
  // its own.
  if (!pins.empty() && !caFile.empty())
    reading.problems.push_back(
        std::string(kPinnedPubkeyVariable) + " and " + kRouterCaFileVariable +
        " are both set: the router is judged by its pinned key or by a CA file, set one of them");
  auto refuseClearText = [&](const char* name) {
    reading.problems.push_back(std::string(name) +
                               " is set but NAS_HTTP_ENDPOINT is http://: without TLS it "
                               "protects nothing (" +
                               quoted(endpoint) + "; use https)");
  };
  if (isClearTextEndpoint(endpoint)) {
    // Each variable that is set gets its own line, so one endpoint can add two problems.
    if (!pins.empty()) refuseClearText(kPinnedPubkeyVariable);
    if (!caFile.empty()) refuseClearText(kRouterCaFileVariable);
  }
  // All or nothing: a good CA file beside a bad pin list is not used either.
  if (!reading.problems.empty()) reading.trust = HttpPeerTrust();
  return reading;
}

std::optional<std::string> clearTextRouterNotice(const std::string& endpoint,
                                                 const HttpPeerTrust& trust) {
  if (!isClearTextEndpoint(endpoint) || !trust.empty()) return std::nullopt;
  return std::string(
      "the router login crosses the LAN in a reversible form; use https and "
      "NAS_HTTP_PINNED_PUBKEY or NAS_HTTP_CA_FILE");
}

}  // namespace nas
