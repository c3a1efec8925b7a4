#include "ctl/print_pin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/router_trust.h"
#include "platform/ascii.h"
#include "platform/certificate_refusal.h"
#include "platform/log.h"
#include "platform/net/shown_certificate.h"

namespace nas {
namespace {

constexpr std::chrono::seconds kConnectAndHandshakeLimit{15};

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

int refuse(const std::string& line) {
  plainErrorLine(line);
  return 1;
}

const char* const kUsageLine = "usage: nas-agent --print-pin https://HOST[:PORT] [--expect PIN]";

}  // namespace

std::optional<PinTarget> pinTargetOf(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || lowerAscii(url.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no user or password
  PinTarget target;
  std::string_view port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(rest.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, target.host.c_str(), &address) != 1) return std::nullopt;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = rest.find(':');
    target.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (target.host.empty()) return std::nullopt;
  for (char c : target.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  if (!port.empty() || rest.find(':') != std::string_view::npos) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const unsigned long number = std::stoul(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(number);
  }
  return target;
}

std::string shownCertificateText(const CertificateFacts& facts) {
  std::string names;
  for (const std::string& name : facts.names) names += (names.empty() ? "" : ", ") + name;
  std::string text;
  text += "pin: " + facts.pin + "\n";
  text += "subject: " + printable(facts.subject.empty() ? "(empty)" : facts.subject) + "\n";
  text += "names: " + printable(names.empty() ? "(none)" : names) + "\n";
  text += "expires: " + facts.notAfter + (facts.expired ? " (expired)" : "") + "\n";
  text += "SHA-256 fingerprint: " + facts.sha256Fingerprint + "\n";
  return text;
}

int printPinCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return refuse(kUsageLine);
  std::optional<PinTarget> target = pinTargetOf(arguments[0]);
  if (!target)
    return refuse("--print-pin needs an https URL with a host and an optional port, not \"" +
                  arguments[0] + "\"");
  std::vector<std::string> expected;
  if (arguments.size() == 3 && arguments[1] == "--expect") {
    PinListReading reading = readPinList(arguments[2]);
    if (reading.problem || reading.pins.empty())
      return refuse("--expect takes a pin (sha256//BASE64, or several separated by \";\"), not \"" +
                    arguments[2] + "\"");
    expected = std::move(reading.pins);
  } else if (arguments.size() != 1) {
    return refuse(kUsageLine);
  }

  const std::string peer = hostAndPort(target->host, target->port);
  ShownCertificate shown = fetchShownCertificate(
      target->host, target->port,
      std::chrono::duration_cast<std::chrono::milliseconds>(kConnectAndHandshakeLimit));
  if (!shown.facts) return refuse("no certificate from " + peer + ": " + shown.error);
  const std::string text = shownCertificateText(*shown.facts);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (!expected.empty() &&
      std::find(expected.begin(), expected.end(), shown.facts->pin) == expected.end())
    return refuse("the key of " + peer + " is " + shown.facts->pin +
                  ", which is not the one expected");
  return 0;
}

}  // namespace nas
