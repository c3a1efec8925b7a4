/*
 * Builds the router, cloud and portal around one set of test certificates, and turns the result
 * into the environment an agent needs. Construction goes from directory to certificates to peers,
 * as each step uses the one before. Destruction signals all three peers, destroys them, and then
 * removes the directory if it was a temporary one.
 */
#include "sim/site.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

std::string makeTempDirectory() {
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::string pattern = (std::filesystem::temp_directory_path() / "nas-sim-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("sim: mkdtemp");
  return buffer.data();
}

PeerOptions withPort(PeerOptions options, int port) {
  options.port = port;
  return options;
}

}  // namespace

Site::Site(SiteOptions options) : options_(std::move(options)) {
  std::string directory = options_.directory;
  if (directory.empty()) {
    ownedDirectory_ = makeTempDirectory();
    directory = ownedDirectory_;
  }
  certificates_ = makeTestCertificates(directory);
  // Explicit certificates win over routerTls; with neither, the pointer is null.
  const TestCertificates* routerCertificates =
      options_.routerCertificates ? &*options_.routerCertificates
                                  : (options_.routerTls ? &certificates_ : nullptr);
  router_ = std::make_unique<FakeRouter>(options_.router, routerCertificates,
                                         withPort(options_.peer, options_.routerPort));
  cloud_ = std::make_unique<FakeCloud>(
      options_.cloudCertificates ? *options_.cloudCertificates : certificates_,
      withPort(options_.peer, options_.cloudPort));
  portal_ =
      std::make_unique<FakePortal>(certificates_, withPort(options_.peer, options_.portalPort));
  portal_->linkRouter(router_.get());
}

Site::~Site() {
  // Wind the three down together, then join each.
  portal_->beginStop();
  cloud_->beginStop();
  router_->beginStop();
  // The portal goes before the router, since linkRouter gave it a raw pointer to it.
  portal_.reset();
  cloud_.reset();
  router_.reset();
  if (!ownedDirectory_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(ownedDirectory_, ignored);
  }
}

std::map<std::string, std::string> Site::agentEnvironment(std::optional<int> brokerPort) const {
  std::map<std::string, std::string> env{
      {"ORV_API_URL", cloud_->baseUrl()},
      {"NAS_HTTP_ENDPOINT", router_->baseUrl()},
      {"NAS_PORTAL_URL", portal_->baseUrl()},
      {"NAS_PORTAL_REDIRECT_URL", portal_->donePageUrl()},
      {"NAS_LOGIN_PREFIX", options_.router.loginPrefix},
      {"NAS_HTTP_USERNAME", options_.router.username},
      {"NAS_HTTP_PASSWORD", options_.router.password},
      {"ORV_NAS_IDENTIFIER", options_.identifier},
      {"ORV_NAS_ACCESS_KEY", options_.accessKey},
      {"SSL_CERT_FILE", certificates_.caFile},
  };
  // Without a broker port both names are absent from the map, not present with empty values.
  if (brokerPort) {
    env["ORV_MQTT_HOST"] = "127.0.0.1";
    env["ORV_MQTT_PORT"] = std::to_string(*brokerPort);
  }
  return env;
}

}  // namespace sim
