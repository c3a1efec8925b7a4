// The agent's four TLS peers, for the line and the count of a certificate
// refused: the cloud service's API, the router, the portal and the broker.
//
// Constants and pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/certificate_refusal.h"

namespace nas {

enum class TlsPeer { kCloud, kRouter, kPortal, kBroker };
inline constexpr int kTlsPeers = 4;

// "cloud", "router", "portal", "broker": the metrics label.
std::string_view peerLabel(TlsPeer peer);

// The plain line of a refusal: "certificate of the router (127.0.0.1:8443)
// refused: wrong name (...)", the peer named as "the cloud service", "the
// router", "the portal" or "the broker".
std::string certificateRefusalLine(TlsPeer peer, const CertificateRefusal& refusal);

}  // namespace nas
