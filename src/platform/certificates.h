// What is read off an X.509 certificate (OpenSSL's libcrypto): the pin of
// its public key in the form curl's pinning takes, "sha256//" followed by
// the Base64 of the SHA-256 of the DER SubjectPublicKeyInfo (what
// `openssl x509 -pubkey -noout | openssl pkey -pubin -outform der |
// openssl dgst -sha256 -binary | base64` gives), and the facts an operator
// compares with what a peer's own console shows.
//
// Pure functions over what they are given (certificateFileProblem reads the
// file it is given); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nas {

inline constexpr std::string_view kPinPrefix = "sha256//";

struct CertificateFacts {
  std::string pin;                 // "sha256//" and 44 Base64 characters
  std::string subject;             // RFC 2253, e.g. "CN=router.local"
  std::vector<std::string> names;  // subjectAltName: "DNS:router.local", "IP:192.168.1.1"
  std::string notAfter;            // "2027-01-31 12:00:00 UTC"
  bool expired = false;            // notAfter is past
  std::string sha256Fingerprint;   // of the whole certificate: "AB:CD:..." (32 pairs)
};

// The facts of a DER-encoded certificate; nothing when it cannot be read.
std::optional<CertificateFacts> certificateFactsFromDer(std::string_view der);
// The same for the first certificate of PEM text.
std::optional<CertificateFacts> certificateFactsFromPem(std::string_view pem);

// Whether `text` is one pin: "sha256//" followed by the Base64 (standard
// alphabet, "=" padding) of exactly 32 bytes, nothing before or after.
bool isPublicKeyPin(std::string_view text);

// Nothing when the file at `path` can be read and holds at least one PEM
// certificate; else why not, e.g. "No such file or directory" or "it holds
// no PEM certificate".
std::optional<std::string> certificateFileProblem(const std::string& path);

}  // namespace nas
