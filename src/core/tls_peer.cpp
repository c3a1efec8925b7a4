/*
 * Maps each TLS peer to fixed text twice, as a short label and as a phrase with its article, and
 * hands the phrase to certificateRefusalText.
 */
#include "core/tls_peer.h"

namespace nas {
namespace {

std::string_view peerRole(TlsPeer peer) {
  switch (peer) {
    case TlsPeer::kCloud:
      return "the cloud service";
    case TlsPeer::kRouter:
      return "the router";
    case TlsPeer::kPortal:
      return "the portal";
    // The broker leaves the switch and gets its text after it, so each path returns a value.
    case TlsPeer::kBroker:
      break;
  }
  return "the broker";
}

}  // namespace

std::string_view peerLabel(TlsPeer peer) {
  switch (peer) {
    case TlsPeer::kCloud:
      return "cloud";
    case TlsPeer::kRouter:
      return "router";
    case TlsPeer::kPortal:
      return "portal";
    case TlsPeer::kBroker:
      break;
  }
  return "broker";
}

std::string certificateRefusalLine(TlsPeer peer, const CertificateRefusal& refusal) {
  return certificateRefusalText(refusal, peerRole(peer));
}

}  // namespace nas
