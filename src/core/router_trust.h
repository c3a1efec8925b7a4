// How the router's certificate is judged, from two optional settings that
// apply to the router's exchanges alone (the login and the calls):
//
//  - NAS_HTTP_PINNED_PUBKEY: one or more "sha256//BASE64" pins separated by
//    ";" (spaces around each are allowed): the router's key must be one of
//    them, its chain and name are not checked. A list lets a key be
//    replaced without a gap.
//  - NAS_HTTP_CA_FILE: a PEM file of CAs trusted for the router instead of
//    the system's roots, with the usual chain and name checks.
//
// The cloud service, the portal and the broker keep SSL_CERT_FILE /
// SSL_CERT_DIR or the system's roots whatever these say. Set but empty
// counts as absent; without either the router is reached as before.
//
// The readers are free functions for the start-up and for a settings check
// that lists every problem (each problem is one plain line); pure but for
// reading the CA file. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/credentials.h"
#include "platform/http/http_client.h"

namespace nas {

inline constexpr const char* kPinnedPubkeyVariable = "NAS_HTTP_PINNED_PUBKEY";
inline constexpr const char* kRouterCaFileVariable = "NAS_HTTP_CA_FILE";

struct PinListReading {
  std::vector<std::string> pins;       // in the order given; empty when a problem was found
  std::optional<std::string> problem;  // the plain line for a value that is not such a list
};

// Reads a value of NAS_HTTP_PINNED_PUBKEY (not empty).
PinListReading readPinList(std::string_view value);

// The pins in the form libcurl takes: joined by ";", no spaces.
std::string curlPinList(const std::vector<std::string>& pins);

struct RouterTrustReading {
  HttpPeerTrust trust;                // what the router's requests carry; empty: as every request
  std::vector<std::string> problems;  // one plain line each; start-up ends with status 1
};

// Both settings from `environment`, judged together with `endpoint`
// (NAS_HTTP_ENDPOINT's value): a value that is no pin list, a CA file that
// cannot be read or holds no certificate, both set at once, or either with
// an http:// endpoint (where they would protect nothing) is a problem.
RouterTrustReading readRouterTrust(const EnvironmentLookup& environment,
                                   const std::string& endpoint);

// Whether `endpoint` is a plain http:// URL (the scheme in any case).
bool isClearTextEndpoint(std::string_view endpoint);

// The start-up notice for a router reached in clear text with neither
// setting, or nothing.
std::optional<std::string> clearTextRouterNotice(const std::string& endpoint,
                                                 const HttpPeerTrust& trust);

}  // namespace nas
