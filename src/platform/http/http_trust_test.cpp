// A request's trust of its own (HttpPeerTrust): pinned public keys, or a CA
// file for that request alone; what one exchange sets never reaches the
// next on the same pooled handle, kept connection or cached TLS session; and
// certificate refusals told by reason.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/certificates.h"
#include "platform/http/http_batch.h"
#include "platform/http/http_client.h"
#include "sim/test_ca.h"
#include "tests/support/environment_guard.h"
#include "tests/support/net.h"

namespace nas {
namespace {

using namespace std::chrono_literals;

const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

// An HTTPS server on 127.0.0.1 that counts the requests it answers.
class TlsServer {
 public:
  explicit TlsServer(const sim::TestCertificates& certificates, std::chrono::seconds keepAlive = 5s)
      : server_(certificates.serverCertFile.c_str(), certificates.serverKeyFile.c_str()) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    server_.set_keep_alive_timeout(keepAlive.count());
    server_.Get("/", [this](const httplib::Request&, httplib::Response& response) {
      ++served_;
      response.set_content("answer", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }
  std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }
  int served() const { return served_.load(); }
  // The certificate of the handshakes from now on.
  void replaceCertificate(const sim::TestCertificates& certificates) {
    SSL_CTX* context = server_.ssl_context();
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context, certificates.serverCertFile.c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(context, certificates.serverKeyFile.c_str(), SSL_FILETYPE_PEM),
        1);
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> served_{0};
};

std::string pinOf(const sim::TestCertificates& certificates) {
  std::string pem;
  {
    std::FILE* file = std::fopen(certificates.serverCertFile.c_str(), "r");
    char buffer[4096];
    std::size_t got = 0;
    while (file != nullptr && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      pem.append(buffer, got);
    if (file != nullptr) std::fclose(file);
  }
  std::optional<CertificateFacts> facts = certificateFactsFromPem(pem);
  EXPECT_TRUE(facts);
  return facts ? facts->pin : std::string();
}

// A pin no key of these tests has.
const std::string kOtherPin = "sha256//" + std::string(42, 'A') + "A=";

class HttpTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new nas::testing::TempDir("nas-http-trust-");
    const std::string dir = directory_->path();
    std::filesystem::create_directory(dir + "/site");
    std::filesystem::create_directory(dir + "/router-ca");
    site_ = new sim::TestCertificates(sim::makeTestCertificates(dir + "/site"));
    routerCa_ =
        new sim::TestCertificates(sim::makeTestCertificates(dir + "/router-ca", "router CA"));
    const sim::ServerCertificateOptions routerLocal{.commonName = "router.local",
                                                    .subjectAltName = "DNS:router.local"};
    selfMade_ =
        new sim::TestCertificates(sim::makeSelfSignedCertificate(dir, "self-made", routerLocal));
    rotated_ =
        new sim::TestCertificates(sim::makeSelfSignedCertificate(dir, "rotated", routerLocal));
    routerNamedByAddress_ = new sim::TestCertificates(sim::makeServerCertificate(
        *routerCa_, dir, "router-ip",
        {.commonName = "router.local", .subjectAltName = "DNS:router.local,IP:127.0.0.1"}));
    routerNamedOnly_ = new sim::TestCertificates(
        sim::makeServerCertificate(*routerCa_, dir, "router-name", routerLocal));
  }
  static void TearDownTestSuite() {
    for (sim::TestCertificates* c :
         {site_, routerCa_, selfMade_, rotated_, routerNamedByAddress_, routerNamedOnly_})
      delete c;
    delete directory_;
  }

  void SetUp() override {
    environment_.set("SSL_CERT_FILE", site_->caFile);
    environment_.set("SSL_CERT_DIR", std::nullopt);
    for (const char* name : kProxyVariables) environment_.set(name, std::nullopt);
  }

  static HttpClient::Options defaults() {
    HttpClient::Options options;
    options.totalTimeout = 30s;
    return options;
  }
  static HttpRequest get(const std::string& url, HttpPeerTrust trust = {}) {
    HttpRequest request;
    request.url = url;
    request.trust = std::move(trust);
    return request;
  }
  static HttpPeerTrust pinned(const std::string& pins) { return {.pinnedPublicKeys = pins}; }
  static HttpPeerTrust caFile(const std::string& file) { return {.caFile = file}; }

  static void expectRefused(const HttpResult& result, CertificateRefusalReason reason,
                            const std::string& peer) {
    ASSERT_FALSE(result.ok);
    ASSERT_TRUE(result.certificateRefusal) << result.error;
    EXPECT_EQ(result.certificateRefusal->reason, reason) << result.error;
    EXPECT_EQ(result.certificateRefusal->peer, peer);
    EXPECT_EQ(result.error, certificateRefusalText(*result.certificateRefusal));
  }

  testing::EnvironmentGuard environment_;
  static nas::testing::TempDir* directory_;
  static sim::TestCertificates* site_;
  static sim::TestCertificates* routerCa_;
  static sim::TestCertificates* selfMade_;
  static sim::TestCertificates* rotated_;
  static sim::TestCertificates* routerNamedByAddress_;
  static sim::TestCertificates* routerNamedOnly_;
};

nas::testing::TempDir* HttpTrustTest::directory_ = nullptr;
sim::TestCertificates* HttpTrustTest::site_ = nullptr;
sim::TestCertificates* HttpTrustTest::routerCa_ = nullptr;
sim::TestCertificates* HttpTrustTest::selfMade_ = nullptr;
sim::TestCertificates* HttpTrustTest::rotated_ = nullptr;
sim::TestCertificates* HttpTrustTest::routerNamedByAddress_ = nullptr;
sim::TestCertificates* HttpTrustTest::routerNamedOnly_ = nullptr;

// A self-made certificate for router.local, reached at 127.0.0.1: the pin
// decides, whatever chain and name say; a wrong pin gets no request through.
TEST_F(HttpTrustTest, PinnedKeyIsTheWholeJudgement) {
  TlsServer server(*selfMade_);
  HttpClient client(defaults());
  const std::string pin = pinOf(*selfMade_);

  HttpResult right = client.perform(get(server.url(), pinned(pin)));
  ASSERT_TRUE(right.ok) << right.error;
  EXPECT_EQ(right.response.body, "answer");
  HttpResult second = client.perform(get(server.url(), pinned(kOtherPin + ";" + pin)));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(server.served(), 2);

  // A new client: nothing kept from the exchanges above.
  HttpClient fresh(defaults());
  HttpResult wrong = fresh.perform(get(server.url(), pinned(kOtherPin)));
  expectRefused(wrong, CertificateRefusalReason::kPinMismatch, server.peer());
  EXPECT_EQ(wrong.certificateRefusal->presentedPin, pin);
  EXPECT_EQ(wrong.error, "certificate of " + server.peer() + " refused: pin mismatch (its key " +
                             pin + " matches none of the pins)");
  EXPECT_EQ(server.served(), 2);

  HttpResult unpinned = fresh.perform(get(server.url()));
  expectRefused(unpinned, CertificateRefusalReason::kNotTrusted, server.peer());
  EXPECT_EQ(server.served(), 2);
}

// One pooled handle, one server: a pinned exchange's connection is not taken
// up by an unpinned one (nor the other way round), and its options are gone
// from the handle afterwards.
TEST_F(HttpTrustTest, PinnedExchangeLeavesNothingBehindOnTheHandle) {
  TlsServer selfMade(*selfMade_);
  TlsServer trusted(*site_);
  HttpClient client(defaults());
  const std::string pin = pinOf(*selfMade_);

  ASSERT_TRUE(client.perform(get(selfMade.url(), pinned(pin))).ok);
  expectRefused(client.perform(get(selfMade.url())), CertificateRefusalReason::kNotTrusted,
                selfMade.peer());
  ASSERT_TRUE(client.perform(get(selfMade.url(), pinned(pin))).ok);
  EXPECT_EQ(selfMade.served(), 2);

  // The trusted server's verified connection (and TLS session) does not
  // carry an exchange pinned to another key.
  ASSERT_TRUE(client.perform(get(trusted.url())).ok);
  HttpResult mismatch = client.perform(get(trusted.url(), pinned(pin)));
  expectRefused(mismatch, CertificateRefusalReason::kPinMismatch, trusted.peer());
  EXPECT_EQ(mismatch.certificateRefusal->presentedPin, pinOf(*site_));
  EXPECT_EQ(trusted.served(), 1);
  ASSERT_TRUE(client.perform(get(trusted.url())).ok);
  EXPECT_EQ(trusted.served(), 2);
}

// The router's key is replaced while the agent holds a TLS session of the
// old one: the next connection's full handshake shows the new key, which the
// old pin refuses. Resuming the session would have shown the old key again.
TEST_F(HttpTrustTest, RotatedKeyIsSeenOnTheNextConnectionDespiteASessionHeld) {
  TlsServer server(*selfMade_, 1s);
  HttpClient client(defaults());
  const std::string oldPin = pinOf(*selfMade_);
  ASSERT_TRUE(client.perform(get(server.url(), pinned(oldPin))).ok);

  server.replaceCertificate(*rotated_);
  // The server closes the idle connection after its keep-alive.
  std::this_thread::sleep_for(2500ms);
  HttpResult result = client.perform(get(server.url(), pinned(oldPin)));
  expectRefused(result, CertificateRefusalReason::kPinMismatch, server.peer());
  EXPECT_EQ(result.certificateRefusal->presentedPin, pinOf(*rotated_));
  EXPECT_EQ(server.served(), 1);
  EXPECT_TRUE(client.perform(get(server.url(), pinned(oldPin + ";" + pinOf(*rotated_)))).ok);
}

// A CA file of its own replaces the roots for that request alone, the
// system's directory included; the name is still checked.
TEST_F(HttpTrustTest, CaFileIsTrustedForItsRequestAlone) {
  TlsServer byAddress(*routerNamedByAddress_);
  TlsServer nameOnly(*routerNamedOnly_);
  TlsServer siteTrusted(*site_);
  HttpClient client(defaults());

  HttpResult trusted = client.perform(get(byAddress.url(), caFile(routerCa_->caFile)));
  ASSERT_TRUE(trusted.ok) << trusted.error;
  expectRefused(client.perform(get(byAddress.url())), CertificateRefusalReason::kNotTrusted,
                byAddress.peer());

  HttpResult wrongName = client.perform(get(nameOnly.url(), caFile(routerCa_->caFile)));
  expectRefused(wrongName, CertificateRefusalReason::kWrongName, nameOnly.peer());
  EXPECT_NE(wrongName.error.find("refused: wrong name (SSL: "), std::string::npos)
      << wrongName.error;

  // SSL_CERT_FILE's CA (and the system's roots) do not count for it.
  expectRefused(client.perform(get(siteTrusted.url(), caFile(routerCa_->caFile))),
                CertificateRefusalReason::kNotTrusted, siteTrusted.peer());
  ASSERT_TRUE(client.perform(get(siteTrusted.url())).ok);
  EXPECT_EQ(siteTrusted.served(), 1);
  EXPECT_EQ(byAddress.served(), 1);
  EXPECT_EQ(nameOnly.served(), 0);
}

// The portal's batch sends with the same exchange rules: a request with
// pins of its own among plain ones.
TEST_F(HttpTrustTest, BatchedRequestsKeepTheirOwnTrust) {
  TlsServer selfMade(*selfMade_);
  HttpClient client(defaults());
  HttpBatch batch(client, 2);
  struct Source final : HttpBatchSource {
    std::vector<HttpRequest> requests;
    std::vector<HttpResult> results;
    std::size_t next_ = 0;
    Next next(std::size_t, HttpRequest& request) override {
      if (next_ == requests.size()) return Next::kEnd;
      request = requests[next_++];
      return Next::kStart;
    }
    void finished(const HttpResult& result) override { results.push_back(result); }
  } source;
  source.requests = {get(selfMade.url(), pinned(pinOf(*selfMade_))), get(selfMade.url()),
                     get(selfMade.url(), pinned(kOtherPin))};
  batch.run(source);
  ASSERT_EQ(source.results.size(), 3u);
  EXPECT_TRUE(source.results[0].ok) << source.results[0].error;
  expectRefused(source.results[1], CertificateRefusalReason::kNotTrusted, selfMade.peer());
  expectRefused(source.results[2], CertificateRefusalReason::kPinMismatch, selfMade.peer());
  EXPECT_EQ(selfMade.served(), 1);
}

TEST_F(HttpTrustTest, RefusalsAreToldByReason) {
  const std::string dir = directory_->path();
  struct Case {
    const char* name;
    sim::TestCertificates certificate;
    CertificateRefusalReason reason;
    std::string detail;
  };
  std::filesystem::create_directory(dir + "/impostor");
  const Case cases[] = {
      {"expired",
       sim::makeServerCertificate(*site_, dir, "expired",
                                  {.notBeforeSeconds = -2 * 86400, .notAfterSeconds = -86400}),
       CertificateRefusalReason::kExpired, "SSL certificate problem: certificate has expired"},
      {"not yet valid",
       sim::makeServerCertificate(*site_, dir, "future",
                                  {.notBeforeSeconds = 86400, .notAfterSeconds = 2 * 86400}),
       CertificateRefusalReason::kNotYetValid,
       "SSL certificate problem: certificate is not yet valid"},
      {"another CA", *routerNamedByAddress_, CertificateRefusalReason::kNotTrusted,
       "SSL certificate problem: unable to get local issuer certificate"},
      // A CA of the same name with another key, as a router makes anew.
      {"same-named CA of another key", sim::makeTestCertificates(dir + "/impostor"),
       CertificateRefusalReason::kNotTrusted,
       "SSL certificate problem: certificate signature failure"},
      {"another name",
       sim::makeServerCertificate(*site_, dir, "elsewhere",
                                  {.subjectAltName = "DNS:elsewhere.example"}),
       CertificateRefusalReason::kWrongName,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.certificate);
    HttpClient client(defaults());
    HttpResult result = client.perform(get(server.url()));
    expectRefused(result, c.reason, server.peer());
    EXPECT_EQ(result.certificateRefusal->detail, c.detail);
    EXPECT_EQ(server.served(), 0);
  }
}

TEST_F(HttpTrustTest, NoCertificateRefusalForOtherFailures) {
  HttpClient client(defaults());
  HttpResult result =
      client.perform(get("https://127.0.0.1:" + std::to_string(nas::testing::freePort()) + "/"));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.certificateRefusal);
}

// Over http the pins or the CA file would be ignored: such a request is not
// sent at all.
TEST_F(HttpTrustTest, TrustOfItsOwnNeedsHttps) {
  HttpClient client(defaults());
  for (const HttpPeerTrust& trust : {pinned(kOtherPin), caFile(routerCa_->caFile)}) {
    HttpResult result = client.perform(get("http://127.0.0.1:1/", trust));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error,
              "a request with pinned keys or a CA file of its own needs an https URL");
  }
}

}  // namespace
}  // namespace nas
