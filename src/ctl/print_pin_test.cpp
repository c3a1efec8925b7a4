#include "ctl/print_pin.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(PrintPinTest, TargetIsTheHttpsUrlsHostAndPort) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
    std::uint16_t port = 0;
  } cases[] = {
      {"https://router.local", "router.local", 443},
      {"https://192.168.1.1:8443", "192.168.1.1", 8443},
      {"HTTPS://192.168.1.1:8443/Action/login?x=1", "192.168.1.1", 8443},
      {"https://[fe80::1]:4443/", "fe80::1", 4443},
      {"https://[::1]", "::1", 443},
      {"http://192.168.1.1", std::nullopt},
      {"192.168.1.1:443", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://host:", std::nullopt},
      {"https://host:0", std::nullopt},
      {"https://host:65536", std::nullopt},
      {"https://host:44x", std::nullopt},
      {"https://user:secret@host", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[nothing]:443", std::nullopt},
      {"https://ho st", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PinTarget> target = pinTargetOf(c.url);
    ASSERT_EQ(target.has_value(), c.host.has_value()) << c.url;
    if (!target) continue;
    EXPECT_EQ(target->host, *c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
  }
}

TEST(PrintPinTest, ShownTextHasOneLabelledLineEachAndNoControlCharacters) {
  CertificateFacts facts;
  facts.pin = "sha256//p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+um6HYglKnXk=";
  facts.subject = "CN=router\n.local";
  facts.names = {"DNS:router.local", "IP:192.168.1.1"};
  facts.notAfter = "2027-01-31 12:00:00 UTC";
  facts.sha256Fingerprint = "AB:CD";
  EXPECT_EQ(shownCertificateText(facts),
            "pin: sha256//p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+um6HYglKnXk=\n"
            "subject: CN=router\\x0a.local\n"
            "names: DNS:router.local, IP:192.168.1.1\n"
            "expires: 2027-01-31 12:00:00 UTC\n"
            "SHA-256 fingerprint: AB:CD\n");
  facts.names.clear();
  facts.expired = true;
  const std::string text = shownCertificateText(facts);
  EXPECT_NE(text.find("names: (none)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("expires: 2027-01-31 12:00:00 UTC (expired)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace nas
