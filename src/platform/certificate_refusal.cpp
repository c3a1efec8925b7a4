/*
 * Turns OpenSSL verification results into the fixed reasons, and reasons into words for messages
 * or labels for metrics. A caller typically gets a reason from reasonOfVerifyResult, stores it in
 * a CertificateRefusal with the peer written by hostAndPort, and passes that to
 * certificateRefusalText, which takes its wording from reasonWords. Nothing is kept between calls.
 */
#include "platform/certificate_refusal.h"

#include <openssl/x509_vfy.h>

namespace nas {

std::string_view reasonWords(CertificateRefusalReason reason) {
  switch (reason) {
    case CertificateRefusalReason::kExpired:
      return "expired";
    case CertificateRefusalReason::kNotYetValid:
      return "not yet valid";
    case CertificateRefusalReason::kNotTrusted:
      return "not trusted";
    case CertificateRefusalReason::kWrongName:
      return "wrong name";
    case CertificateRefusalReason::kPinMismatch:
      return "pin mismatch";
    case CertificateRefusalReason::kOther:
      break;
  }
  // Reached for kOther and for a value outside the enumeration.
  return "invalid";
}

std::string_view reasonLabel(CertificateRefusalReason reason) {
  switch (reason) {
    case CertificateRefusalReason::kExpired:
      return "expired";
    case CertificateRefusalReason::kNotYetValid:
      return "not_yet_valid";
    case CertificateRefusalReason::kNotTrusted:
      return "not_trusted";
    case CertificateRefusalReason::kWrongName:
      return "wrong_name";
    case CertificateRefusalReason::kPinMismatch:
      return "pin_mismatch";
    case CertificateRefusalReason::kOther:
      break;
  }
  return "other";
}

// Never gives kPinMismatch, which has no case here. X509_V_OK would come out as kOther too, so the
// result means something only after a failed verification.
CertificateRefusalReason reasonOfVerifyResult(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_REJECTED:
      return CertificateRefusalReason::kNotTrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateRefusalReason::kWrongName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertificateRefusalReason::kExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertificateRefusalReason::kNotYetValid;
  }
  return CertificateRefusalReason::kOther;
}

std::string certificateRefusalText(const CertificateRefusal& refusal, std::string_view peerRole) {
  std::string text = "certificate of ";
  if (peerRole.empty()) {
    text += refusal.peer;
  } else {
    text.append(peerRole).append(" (").append(refusal.peer).append(")");
  }
  text.append(" refused: ").append(reasonWords(refusal.reason));
  std::string detail = refusal.detail;
  // A pin mismatch replaces the library's detail, even one that is filled in.
  if (refusal.reason == CertificateRefusalReason::kPinMismatch)
    detail = refusal.presentedPin.empty()
                 ? "its key matches none of the pins"
                 : "its key " + refusal.presentedPin + " matches none of the pins";
  if (!detail.empty()) text.append(" (").append(detail).append(")");
  // Done last so that line breaks from the peer, the role and the detail are all caught; each
  // becomes one space, so CR LF leaves two.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string hostAndPort(std::string_view host, unsigned port) {
  std::string text;
  // A colon marks an IPv6 address: "::1" with 443 gives "[::1]:443", and a host already in
  // brackets is not wrapped again.
  if (host.find(':') != std::string_view::npos && !host.starts_with("["))
    text.append("[").append(host).append("]");
  else
    text.append(host);
  return text + ":" + std::to_string(port);
}

}  // namespace nas
