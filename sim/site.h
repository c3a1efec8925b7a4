// A whole fake site for the agent: cloud service, router and portal, sharing
// one throw-away test CA, the portal linked to the router. For end-to-end
// tests, benchmarks and the demo.
//
// The peers have internal synchronization (see their headers); the Site
// itself is set up once and then only read, so it may be shared between
// threads after construction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/fake_cloud.h"
#include "sim/fake_portal.h"
#include "sim/fake_router.h"
#include "sim/test_ca.h"

namespace sim {

struct SiteOptions {
  std::string identifier = "nas-sim-0001";
  std::string accessKey = "sim-access-key-7f3a";
  RouterCredentials router;
  bool routerTls = false;
  // The router over HTTPS with these (routerTls aside), e.g. a self-signed
  // certificate as routers make; the cloud service with these instead of
  // the site's.
  std::optional<TestCertificates> routerCertificates;
  std::optional<TestCertificates> cloudCertificates;
  // 0: any free port.
  int cloudPort = 0;
  int routerPort = 0;
  int portalPort = 0;
  // Where the CA files go; empty: a temporary directory removed with the Site.
  std::string directory;
  PeerOptions peer;  // threads and keep-alive for all three (ports and TLS set here)
};

class Site {
 public:
  explicit Site(SiteOptions options = {});
  ~Site();

  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const std::string& caFile() const { return certificates_.caFile; }
  const TestCertificates& certificates() const { return certificates_; }
  const SiteOptions& options() const { return options_; }

  FakeCloud& cloud() { return *cloud_; }
  FakeRouter& router() { return *router_; }
  FakePortal& portal() { return *portal_; }
  const FakeCloud& cloud() const { return *cloud_; }
  const FakeRouter& router() const { return *router_; }
  const FakePortal& portal() const { return *portal_; }

  // The environment that points an agent at this site: ORV_API_URL,
  // NAS_HTTP_ENDPOINT, NAS_PORTAL_URL, NAS_PORTAL_REDIRECT_URL,
  // NAS_LOGIN_PREFIX, NAS_HTTP_USERNAME, NAS_HTTP_PASSWORD,
  // ORV_NAS_IDENTIFIER, ORV_NAS_ACCESS_KEY, SSL_CERT_FILE, and with a broker
  // port ORV_MQTT_HOST and ORV_MQTT_PORT.
  std::map<std::string, std::string> agentEnvironment(
      std::optional<int> brokerPort = std::nullopt) const;

 private:
  SiteOptions options_;
  std::string ownedDirectory_;  // removed in the destructor when set
  TestCertificates certificates_;
  std::unique_ptr<FakeRouter> router_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakePortal> portal_;
};

}  // namespace sim
