// Why a peer's TLS certificate was refused, in a small fixed set of
// reasons, so that a replaced or expired certificate is told apart from a
// peer that does not answer: for the HTTP client's results and the broker's
// handshake alike.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace nas {

enum class CertificateRefusalReason {
  kExpired,
  kNotYetValid,
  kNotTrusted,   // no chain to a trusted root (another CA, self-signed, a forged signature)
  kWrongName,    // the certificate does not name the host connected to
  kPinMismatch,  // its public key matches none of the pins
  kOther,        // any other verification failure
};
inline constexpr int kCertificateRefusalReasons = 6;

struct CertificateRefusal {
  CertificateRefusalReason reason = CertificateRefusalReason::kOther;
  std::string peer;          // "host:port" as connected ("[v6]:port"), or the host alone
  std::string detail;        // the TLS library's own words
  std::string presentedPin;  // kPinMismatch: "sha256//..." of the key shown, when known
};

// "expired", "not yet valid", "not trusted", "wrong name", "pin mismatch",
// "invalid".
std::string_view reasonWords(CertificateRefusalReason reason);
// The same as a metrics label value: "expired", "not_yet_valid",
// "not_trusted", "wrong_name", "pin_mismatch", "other".
std::string_view reasonLabel(CertificateRefusalReason reason);

// The reason an OpenSSL certificate verification result (X509_V_ERR_...)
// stands for.
CertificateRefusalReason reasonOfVerifyResult(long verifyResult);

// "certificate of PEER refused: WORDS (DETAIL)", or with `peerRole` (such as
// "the router") "certificate of the router (PEER) refused: WORDS (DETAIL)";
// a pin mismatch's detail names the key shown. One line.
std::string certificateRefusalText(const CertificateRefusal& refusal,
                                   std::string_view peerRole = {});

// "host:port", an IPv6 address in brackets.
std::string hostAndPort(std::string_view host, unsigned port);

}  // namespace nas
