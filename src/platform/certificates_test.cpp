/*
 * Tests certificate reading and the wording of refusals together. The certificate tests generate
 * their files in a temporary directory through the sim helpers, then read them back with the
 * functions under test, so expected values are either chosen at generation, such as the subject
 * and names, or checked by form alone, such as the pin and fingerprint. The pin syntax and refusal
 * tests need no files and run over fixed tables, printing the failing entry where one is looped
 * over with a message.
 */
#include "platform/certificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/certificate_refusal.h"
#include "sim/test_ca.h"
#include "tests/support/net.h"

namespace nas {
namespace {

// A file that cannot be opened gives an empty text, which then shows up as a certificate without
// facts.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CertificatesTest, PinsAreSha256AndTheBase64OfThirtyTwoBytes) {
  // The prefix and 42 of the 44 Base64 characters; each case built on it adds the ending under
  // test. With "A=" the pin is complete, and "Q=" is another ending whose two padding bits are
  // zero.
  const std::string base = "sha256//" + std::string(42, 'A');
  struct Case {
    std::string text;
    bool pin;
  } cases[] = {
      {base + "A=", true},
      {"sha256//p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+um6HYglKnXk=", true},
      {base + "Q=", true},
      {base + "B=", false},  // padding bits set: not the encoding curl compares
      {base + "A", false},   // no padding
      {base + "AA", false},
      {base + "A==", false},
      {"sha256//" + std::string(43, '-') + "=", false},
      {"SHA256//" + std::string(42, 'A') + "A=", false},
      {"sha1//" + std::string(42, 'A') + "A=", false},
      {" " + base + "A=", false},
      {base + "A= ", false},
      {"sha256//", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPublicKeyPin(c.text), c.pin) << c.text;
}

TEST(CertificatesTest, FactsOfAServerCertificate) {
  nas::testing::TempDir directory("nas-certificates-");
  // The names cover a DNS name, an IPv4 and an IPv6 address, one for each form that the expected
  // list below spells out.
  sim::TestCertificates made = sim::makeSelfSignedCertificate(
      directory.path(), "router",
      {.commonName = "router.local", .subjectAltName = "DNS:router.local,IP:192.168.1.1,IP:::1"});
  std::optional<CertificateFacts> facts = certificateFactsFromPem(fileText(made.serverCertFile));
  ASSERT_TRUE(facts);
  EXPECT_TRUE(isPublicKeyPin(facts->pin)) << facts->pin;
  EXPECT_EQ(facts->subject, "CN=router.local");
  EXPECT_EQ(facts->names,
            (std::vector<std::string>{"DNS:router.local", "IP:192.168.1.1", "IP:::1"}));
  EXPECT_FALSE(facts->expired);
  // The date depends on when the test runs, so only its length and its ending are compared.
  EXPECT_EQ(facts->notAfter.size(), std::string("2027-01-31 12:00:00 UTC").size());
  EXPECT_TRUE(facts->notAfter.ends_with(" UTC"));
  // 32 pairs of digits, each with a colon except the last: 95 characters.
  EXPECT_EQ(facts->sha256Fingerprint.size(), 32u * 3 - 1);

  // Another key, another pin; the same key, the same pin.
  sim::TestCertificates other = sim::makeSelfSignedCertificate(directory.path(), "other", {});
  EXPECT_NE(certificateFactsFromPem(fileText(other.serverCertFile))->pin, facts->pin);
  EXPECT_EQ(certificateFactsFromPem(fileText(made.serverCertFile))->pin, facts->pin);

  // Valid from two hours ago until one hour ago, so the period has begun and is over whatever the
  // time of the run.
  sim::TestCertificates expired = sim::makeSelfSignedCertificate(
      directory.path(), "expired", {.notBeforeSeconds = -7200, .notAfterSeconds = -3600});
  EXPECT_TRUE(certificateFactsFromPem(fileText(expired.serverCertFile))->expired);
  EXPECT_FALSE(certificateFactsFromPem("not a certificate"));
  // Well-formed DER, a sequence holding the integer 0, but no certificate. The length 5 keeps the
  // final NUL byte, at which the literal would otherwise end.
  EXPECT_FALSE(certificateFactsFromDer(std::string("\x30\x03\x02\x01\x00", 5)));
}

TEST(CertificatesTest, CertificateFileProblems) {
  nas::testing::TempDir directory("nas-certificates-");
  sim::TestCertificates made = sim::makeTestCertificates(directory.path());
  const std::string empty = directory.path() + "/empty.pem";
  // Opening and closing the stream at once creates the file with no content, so that it can be
  // read but holds nothing.
  std::ofstream(empty).close();
  // The key file shows that a readable file without a certificate block gets the same answer as an
  // empty one.
  const std::string key = made.caKeyFile;
  struct Case {
    std::string path;
    std::optional<std::string> problem;
  } cases[] = {
      {made.caFile, std::nullopt},
      {directory.path() + "/missing.pem", "No such file or directory"},
      {directory.path(), "it is a directory"},
      {empty, "it holds no PEM certificate"},
      {key, "it holds no PEM certificate"},
  };
  // Comparing optionals covers both outcomes: no problem for the CA file, the exact words for the
  // others. The missing file's words are the system's own, from strerror.
  for (const Case& c : cases) EXPECT_EQ(certificateFileProblem(c.path), c.problem) << c.path;
}

// The results are written as numbers, so the table also ties the OpenSSL constants used in the
// mapping to their values. The revoked certificate, 23, stands for results that have no case of
// their own and end up as kOther.
TEST(CertificateRefusalTest, VerificationResultsByReason) {
  struct Case {
    long verifyResult;
    CertificateRefusalReason reason;
  } cases[] = {
      {10, CertificateRefusalReason::kExpired},     // X509_V_ERR_CERT_HAS_EXPIRED
      {9, CertificateRefusalReason::kNotYetValid},  // X509_V_ERR_CERT_NOT_YET_VALID
      {18, CertificateRefusalReason::kNotTrusted},  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
      {19, CertificateRefusalReason::kNotTrusted},  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
      {20, CertificateRefusalReason::kNotTrusted},  // ..._UNABLE_TO_GET_ISSUER_CERT_LOCALLY
      {7, CertificateRefusalReason::kNotTrusted},   // X509_V_ERR_CERT_SIGNATURE_FAILURE
      {62, CertificateRefusalReason::kWrongName},   // X509_V_ERR_HOSTNAME_MISMATCH
      {64, CertificateRefusalReason::kWrongName},   // X509_V_ERR_IP_ADDRESS_MISMATCH
      {23, CertificateRefusalReason::kOther},       // X509_V_ERR_CERT_REVOKED
  };
  for (const Case& c : cases)
    EXPECT_EQ(reasonOfVerifyResult(c.verifyResult), c.reason) << c.verifyResult;
}

TEST(CertificateRefusalTest, TextNamesThePeerTheReasonAndTheLibrarysWords) {
  CertificateRefusal expired{CertificateRefusalReason::kExpired,
                             "192.168.1.1:443",
                             "SSL certificate problem: certificate has expired",
                             {}};
  EXPECT_EQ(certificateRefusalText(expired),
            "certificate of 192.168.1.1:443 refused: expired (SSL certificate problem: "
            "certificate has expired)");
  // With a role given, the peer moves into brackets behind it.
  EXPECT_EQ(certificateRefusalText(expired, "the router"),
            "certificate of the router (192.168.1.1:443) refused: expired (SSL certificate "
            "problem: certificate has expired)");
  // The detail "words" must not appear in the text below, since a pin mismatch supplies its own.
  CertificateRefusal pin{CertificateRefusalReason::kPinMismatch, "[::1]:8443", "words",
                         "sha256//abc="};
  EXPECT_EQ(certificateRefusalText(pin),
            "certificate of [::1]:8443 refused: pin mismatch (its key sha256//abc= matches none "
            "of the pins)");
  // Without a known pin the sentence leaves the key's value out and does not show a gap.
  pin.presentedPin.clear();
  EXPECT_EQ(certificateRefusalText(pin),
            "certificate of [::1]:8443 refused: pin mismatch (its key matches none of the pins)");
  // The line break in the detail comes out as a space. The kOther reason reads "invalid" here,
  // while its label in the table below is "other".
  CertificateRefusal broken{CertificateRefusalReason::kOther, "h:1", "a\nb", {}};
  EXPECT_EQ(certificateRefusalText(broken), "certificate of h:1 refused: invalid (a b)");

  const std::pair<CertificateRefusalReason, const char*> labels[] = {
      {CertificateRefusalReason::kExpired, "expired"},
      {CertificateRefusalReason::kNotYetValid, "not_yet_valid"},
      {CertificateRefusalReason::kNotTrusted, "not_trusted"},
      {CertificateRefusalReason::kWrongName, "wrong_name"},
      {CertificateRefusalReason::kPinMismatch, "pin_mismatch"},
      {CertificateRefusalReason::kOther, "other"},
  };
  // The table has an entry for each of the six reasons; a new one needs its own line here, as the
  // loop checks only what is listed.
  for (const auto& [reason, label] : labels) EXPECT_EQ(reasonLabel(reason), label);
  EXPECT_EQ(hostAndPort("::1", 443), "[::1]:443");
  // A host that already has brackets must come out the same as the bare address above.
  EXPECT_EQ(hostAndPort("[::1]", 443), "[::1]:443");
  EXPECT_EQ(hostAndPort("router.local", 8443), "router.local:8443");
}

}  // namespace
}  // namespace nas
