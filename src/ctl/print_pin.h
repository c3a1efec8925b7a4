// nas-agent --print-pin URL [--expect PIN]: connects to the URL's host and
// port, makes a TLS handshake that verifies nothing, sends no request and
// no credential, writes no file, and prints what the peer showed: the pin
// of its key in the form NAS_HTTP_PINNED_PUBKEY takes, the certificate's
// subject, names, expiry and SHA-256 fingerprint. For an operator to run
// once from the board over a trusted cable, or to compare with the key the
// router's own console shows.
//
// Free functions; the command writes to standard output (the facts) and
// standard error (a plain line when something failed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/certificates.h"

namespace nas {

inline constexpr const char* kPrintPinOption = "--print-pin";

// Runs the command with the arguments after "--print-pin"; the exit status:
// 0 when a certificate was shown (and, with --expect, its key is one of the
// expected pins), else 1 with a plain line.
int printPinCommand(const std::vector<std::string>& arguments);

struct PinTarget {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 443;
};

// The host and port of an https URL ("https://router.local",
// "https://192.168.1.1:8443/"); nothing for anything else.
std::optional<PinTarget> pinTargetOf(const std::string& url);

// What the command prints for `facts`, lines ended by "\n"; text from the
// certificate with control characters written as \xhh.
std::string shownCertificateText(const CertificateFacts& facts);

}  // namespace nas
