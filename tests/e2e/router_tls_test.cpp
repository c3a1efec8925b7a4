// The router over HTTPS as routers really are, end to end: a self-made
// certificate for router.local (no IP name) reached at 127.0.0.1, trusted
// by a pinned key (NAS_HTTP_PINNED_PUBKEY) or by a CA file for the router
// alone (NAS_HTTP_CA_FILE); the cloud still verified against SSL_CERT_FILE;
// `nas-agent --print-pin` against openssl's own reckoning; the notice for a
// router in clear text; and the values that end start-up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "sim/test_ca.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/captured_run.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
const std::string kA1 = "02:00:00:00:00:a1";
const std::string kB1 = "02:00:00:00:00:b1";
const std::string kAlicePassword = "alice-pw-4417";
const std::string kBobPassword = "bob-pw-4418";
// A pin no key of these tests has.
const std::string kOtherPin = "sha256//" + std::string(42, 'Q') + "A=";

const sim::ServerCertificateOptions kRouterLocal{.commonName = "router.local",
                                                 .subjectAltName = "DNS:router.local"};

// The one-liner of the README: the pin of a certificate file.
std::string opensslPin(const std::string& certificateFile) {
  const nas::testing::CapturedRun run = nas::testing::runToEnd(
      {"/bin/sh", "-c",
       "openssl x509 -pubkey -noout -in '" + certificateFile +
           "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"},
      {{"PATH", "/usr/bin:/bin"}}, kWait);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string pin = run.out;
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  return "sha256//" + pin;
}

// What openssl says of a certificate file (e.g. "-fingerprint -sha256").
std::string opensslSays(const std::string& certificateFile, const std::string& what) {
  const nas::testing::CapturedRun run = nas::testing::runToEnd(
      {"/bin/sh", "-c", "openssl x509 -noout " + what + " -in '" + certificateFile + "'"},
      {{"PATH", "/usr/bin:/bin"}}, kWait);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// The value of "label: value" in --print-pin's output.
std::string printed(const std::string& out, const std::string& label) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
  return "";
}

class RouterTlsTest : public ::testing::Test {
 protected:
  RouterTlsTest() {
    const std::string dir = certificates_.path();
    std::filesystem::create_directory(dir + "/router-ca");
    selfMade_ = sim::makeSelfSignedCertificate(dir, "self-made", kRouterLocal);
    rotated_ = sim::makeSelfSignedCertificate(dir, "rotated", kRouterLocal);
    routerCa_ = sim::makeTestCertificates(dir + "/router-ca", "router CA");
    namedByAddress_ = sim::makeServerCertificate(
        routerCa_, dir, "router-ip",
        {.commonName = "router.local", .subjectAltName = "DNS:router.local,IP:127.0.0.1"});
    namedOnly_ = sim::makeServerCertificate(routerCa_, dir, "router-name", kRouterLocal);
  }

  void TearDown() override {
    if (!agent_ || !site_) return;
    nas::testing::expectNoSecretsLogged(
        *agent_, *site_, {{"client password", kAlicePassword}, {"client password", kBobPassword}});
    if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  // The site with the router over HTTPS with `router` (the cloud with
  // `cloud` when given), alice and bob at the cloud, a1 online.
  void makeSite(const sim::TestCertificates& router,
                std::optional<sim::TestCertificates> cloud = std::nullopt) {
    sim::SiteOptions options;
    options.routerCertificates = router;
    options.cloudCertificates = std::move(cloud);
    site_ = std::make_unique<sim::Site>(options);
    const std::string expiry = sim::expiryText(24h);
    site_->cloud().setClients(
        {{"alice", kAlicePassword, expiry, {kA1}}, {"bob", kBobPassword, expiry, {kB1}}});
    site_->router().setOnlineDevices({{kA1, "192.168.10.21", "a1"}});
  }

  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& changes) const {
    auto env = site_->agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "";
    for (const auto& [name, value] : changes) env[name] = value;
    return env;
  }

  void start(const std::map<std::string, std::string>& changes) {
    agent_ = std::make_unique<nas::testing::AgentProcess>(environment(changes));
  }

  void startSubscribed(const std::map<std::string, std::string>& changes) {
    start(changes);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(
        broker_.waitForLog("Received SUBSCRIBE from " + site_->options().identifier, kWait));
  }

  std::string routerPeer() const { return "127.0.0.1:" + std::to_string(site_->router().port()); }

  std::string pinMismatchLine(const std::string& presented) const {
    return "certificate of the router (" + routerPeer() + ") refused: pin mismatch (its key " +
           presented +
           " matches none of the pins in NAS_HTTP_PINNED_PUBKEY); if the router's key was "
           "replaced, nas-agent --print-pin https://" +
           routerPeer() + " prints the new pin";
  }

  // The plain lines the agent wrote, but the one of an interval left empty.
  std::vector<std::string> plainLines() const {
    std::vector<std::string> plain;
    for (const std::string& line : agent_->lines())
      if (nas::testing::plainLine()(line) && line != nas::testing::kNoPeriodicCheckLine)
        plain.push_back(line);
    return plain;
  }

  nas::testing::CapturedRun printPin(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{nas::testing::AgentProcess::defaultBinary(), "--print-pin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return nas::testing::runToEnd(argv, {{"PATH", "/usr/bin:/bin"}}, kWait);
  }

  nas::testing::TempDir certificates_{"nas-router-tls-"};
  sim::TestCertificates selfMade_, rotated_, routerCa_, namedByAddress_, namedOnly_;
  std::unique_ptr<sim::Site> site_;
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

// The right pin: the login and every call go through, over a certificate
// whose chain and name would both be refused; nothing is said of it.
TEST_F(RouterTlsTest, RightPinCarriesTheLoginAndTheCalls) {
  makeSite(selfMade_);
  startSubscribed({{"NAS_HTTP_PINNED_PUBKEY", opensslPin(selfMade_.serverCertFile)}});
  EXPECT_EQ(site_->router().loginCount(), 1u);
  EXPECT_EQ(site_->router().callsTo("monitor_lanip/show").size(), 1u);
  EXPECT_EQ(site_->router().callsTo("ppp_online/show").size(), 1u);
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[local][200]Auth User: alice, Mac: " +
                                                            kA1 + ", IP: 192.168.10.21"),
            1u);

  // A kick after start-up: the search and the kick over the same trust.
  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_->options().identifier,
                              R"({"name":"alice","mac":[]})"));
  ASSERT_TRUE(site_->router().waitForCallsTo("ppp_online/kick", 1, kWait));
  EXPECT_EQ(plainLines(), std::vector<std::string>{});
  EXPECT_TRUE(agent_->running());
}

TEST_F(RouterTlsTest, SecondPinOfAListWorks) {
  makeSite(selfMade_);
  startSubscribed(
      {{"NAS_HTTP_PINNED_PUBKEY", kOtherPin + ";" + opensslPin(selfMade_.serverCertFile)}});
  EXPECT_EQ(site_->router().loginCount(), 1u);
  EXPECT_EQ(plainLines(), std::vector<std::string>{});
}

// A wrong pin at start-up: refused in the handshake, before the login's
// body (with the password) could go out; the agent ends as a refused login
// ends it, before the broker.
TEST_F(RouterTlsTest, WrongPinIsRefusedBeforeAnyLoginAndEndsStartUp) {
  makeSite(selfMade_);
  start({{"NAS_HTTP_PINNED_PUBKEY", kOtherPin}});
  EXPECT_EQ(agent_->waitForExit(kWait), 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  EXPECT_EQ(plainLines(),
            std::vector<std::string>{pinMismatchLine(opensslPin(selfMade_.serverCertFile))});
  EXPECT_EQ(site_->router().loginCount(), 0u);
  EXPECT_TRUE(site_->router().calls().empty());
  EXPECT_TRUE(site_->router().strayRequests().empty());
  EXPECT_EQ(site_->cloud().requestCount(), 1u);
  EXPECT_FALSE(broker_.waitForLog("New client connected", 0ms));
}

// The router's key replaced while the agent runs: the next connection meets
// the new key, the old pin refuses it with the mismatch line, and the agent
// goes on (a kick is a transport failure like any other). The command the
// line names prints the new pin.
TEST_F(RouterTlsTest, RotatedKeyWithTheOldPinGivesTheMismatchLineAndTheAgentGoesOn) {
  makeSite(selfMade_);
  const int metricsPort = nas::testing::freePort();
  startSubscribed({{"NAS_HTTP_PINNED_PUBKEY", opensslPin(selfMade_.serverCertFile)},
                   {"NAS_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  site_->router().replaceCertificate(rotated_);
  // The router drops the agent's idle connections after its keep-alive
  // (2 s): the next call opens a new one.
  std::this_thread::sleep_for(3s);
  const std::size_t callsBefore = site_->router().calls().size();

  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_->options().identifier,
                              R"({"name":"alice","mac":[]})"));
  const std::string mismatch = pinMismatchLine(opensslPin(rotated_.serverCertFile));
  ASSERT_TRUE(
      agent_->waitForLine([&](const std::string& line) { return line == mismatch; }, kWait));
  ASSERT_TRUE(agent_->waitForLine(
      [](const std::string& line) {
        return line.starts_with("session search for MAC " + kA1 + " failed (certificate of ") &&
               line.ends_with(")");
      },
      kWait));
  EXPECT_EQ(site_->router().calls().size(), callsBefore);
  EXPECT_TRUE(agent_->running());

  httplib::Client metrics("127.0.0.1", metricsPort);
  metrics.set_read_timeout(5s);
  httplib::Result scraped = metrics.Get("/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_NE(scraped->body.find(
                "nas_agent_tls_failures_total{peer=\"router\",reason=\"pin_mismatch\"} 2\n"),
            std::string::npos)
      << scraped->body;

  const nas::testing::CapturedRun shown = printPin({"https://" + routerPeer()});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(printed(shown.out, "pin"), opensslPin(rotated_.serverCertFile));
}

// A CA file for the router alone: a certificate of that CA naming the
// address passes; one naming router.local only is refused for its name, and
// the agent goes on.
TEST_F(RouterTlsTest, CaFilePassesACertificateNamingTheAddress) {
  makeSite(namedByAddress_);
  startSubscribed({{"NAS_HTTP_CA_FILE", routerCa_.caFile}});
  EXPECT_EQ(site_->router().loginCount(), 1u);
  EXPECT_EQ(plainLines(), std::vector<std::string>{});
}

TEST_F(RouterTlsTest, CaFileRefusesACertificateWithoutTheAddressForItsName) {
  makeSite(namedOnly_);
  startSubscribed({{"NAS_HTTP_CA_FILE", routerCa_.caFile}});
  const std::string wrongName =
      "certificate of the router (" + routerPeer() +
      ") refused: wrong name (SSL: no alternative certificate subject name matches target host "
      "name '127.0.0.1')";
  const auto plain = plainLines();
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front(), wrongName);
  EXPECT_EQ(site_->router().loginCount(), 0u);
  EXPECT_TRUE(agent_->running());
}

// The router's CA file is the router's alone: a cloud certificate only it
// would trust is refused, since the cloud is verified against SSL_CERT_FILE.
TEST_F(RouterTlsTest, CloudIsStillVerifiedAgainstSslCertFile) {
  const sim::TestCertificates cloud =
      sim::makeServerCertificate(routerCa_, certificates_.path(), "cloud", {});
  makeSite(namedByAddress_, cloud);
  startSubscribed({{"NAS_HTTP_CA_FILE", routerCa_.caFile}});
  const std::string refused =
      "certificate of the cloud service (127.0.0.1:" + std::to_string(site_->cloud().port()) +
      ") refused: not trusted (SSL certificate problem: unable to get local issuer certificate)";
  EXPECT_EQ(plainLines(), std::vector<std::string>{refused});
  EXPECT_EQ(site_->cloud().requestCount(), 0u);
  EXPECT_EQ(nas::testing::countMatching(agent_->lines(),
                                        [](const std::string& line) {
                                          return line.find("Fetch Users") != std::string::npos;
                                        }),
            0u);
  EXPECT_EQ(site_->router().loginCount(), 1u);
}

// --print-pin: the pin openssl reckons from the same certificate, and its
// other facts; no request reaches the router.
TEST_F(RouterTlsTest, PrintPinEqualsOpensslsPinOfTheSameCertificate) {
  makeSite(selfMade_);
  const nas::testing::CapturedRun shown = printPin({"https://" + routerPeer()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(printed(shown.out, "pin"), opensslPin(selfMade_.serverCertFile)) << shown.out;
  EXPECT_EQ(printed(shown.out, "subject"), "CN=router.local");
  EXPECT_EQ(printed(shown.out, "names"), "DNS:router.local");
  EXPECT_EQ("sha256 Fingerprint=" + printed(shown.out, "SHA-256 fingerprint") + "\n",
            opensslSays(selfMade_.serverCertFile, "-fingerprint -sha256"));
  EXPECT_TRUE(printed(shown.out, "expires").ends_with(" UTC")) << shown.out;
  std::cout << "nas-agent --print-pin https://" << routerPeer() << "\n" << shown.out;

  const std::string pin = opensslPin(selfMade_.serverCertFile);
  EXPECT_EQ(printPin({"https://" + routerPeer(), "--expect", pin}).status, 0);
  EXPECT_EQ(printPin({"https://" + routerPeer(), "--expect", kOtherPin + ";" + pin}).status, 0);
  const nas::testing::CapturedRun other =
      printPin({"https://" + routerPeer(), "--expect", kOtherPin});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "the key of " + routerPeer() + " is " + pin + ", which is not the one expected\n");

  EXPECT_EQ(site_->router().loginCount(), 0u);
  EXPECT_TRUE(site_->router().calls().empty());
  EXPECT_TRUE(site_->router().strayRequests().empty());
}

TEST_F(RouterTlsTest, PrintPinFailuresAreOnePlainLineAndStatus1) {
  makeSite(selfMade_);
  const int closed = nas::testing::freePort();
  struct Case {
    std::vector<std::string> arguments;
    std::string errStart;
  } cases[] = {
      {{}, "usage: nas-agent --print-pin https://HOST[:PORT] [--expect PIN]"},
      {{"http://127.0.0.1:1"}, "--print-pin needs an https URL with a host and an optional port"},
      {{"https://" + routerPeer(), "--expect"}, "usage: nas-agent --print-pin"},
      {{"https://" + routerPeer(), "--expect", "abc"}, "--expect takes a pin"},
      {{"https://127.0.0.1:" + std::to_string(closed)},
       "no certificate from 127.0.0.1:" + std::to_string(closed) + ": connect 127.0.0.1:"},
      // A plain HTTP listener: the cloud's port is TLS, the broker's is not.
      {{"https://127.0.0.1:" + std::to_string(broker_.port())},
       "no certificate from 127.0.0.1:" + std::to_string(broker_.port()) +
           ": handshake with 127.0.0.1 failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errStart);
    const nas::testing::CapturedRun run = printPin(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(site_->router().loginCount(), 0u);
}

// http:// with neither setting: one notice at start-up, nothing else
// changes; https with neither: none.
TEST_F(RouterTlsTest, ClearTextRouterIsSaidOnceAtStartUp) {
  site_ = std::make_unique<sim::Site>();
  site_->router().setOnlineDevices({});
  startSubscribed({{"EXECUTE_INTERVAL_MIN", "1"}});
  EXPECT_EQ(plainLines(), std::vector<std::string>{nas::testing::kClearTextRouterLine});
  EXPECT_EQ(nas::testing::messagesOf(agent_->lines()).front(),
            nas::testing::kClearTextRouterMessage);
  EXPECT_EQ(site_->router().loginCount(), 1u);
}

TEST_F(RouterTlsTest, HttpsRouterWithNeitherSettingIsReachedAsBeforeWithoutNotice) {
  sim::SiteOptions options;
  options.routerTls = true;  // the site's CA, which SSL_CERT_FILE trusts
  site_ = std::make_unique<sim::Site>(options);
  startSubscribed({});
  EXPECT_EQ(plainLines(), std::vector<std::string>{});
  EXPECT_EQ(site_->router().loginCount(), 1u);
}

struct BadValueCase {
  const char* name;
  // The variables set, given the site's router URL and the test's files.
  std::function<std::map<std::string, std::string>(const std::string& router,
                                                   const std::string& directory)>
      variables;
  std::function<std::string(const std::string& router, const std::string& directory)> line;
};

void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.name; }

class RouterTlsBadValueTest : public RouterTlsTest,
                              public ::testing::WithParamInterface<BadValueCase> {};

// Each unusable value is one plain line and exit status 1, before anything
// is fetched.
TEST_P(RouterTlsBadValueTest, EndsStartUpWithStatus1AndOnePlainLine) {
  makeSite(selfMade_);
  const std::string router = site_->router().baseUrl();
  start(GetParam().variables(router, certificates_.path()));
  EXPECT_EQ(agent_->waitForExit(kWait), 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  EXPECT_EQ(agent_->lines(),
            std::vector<std::string>{GetParam().line(router, certificates_.path())});
  EXPECT_EQ(site_->cloud().requestCount(), 0u);
  EXPECT_EQ(site_->router().loginCount(), 0u);
}

const std::string kNoPinList =
    "NAS_HTTP_PINNED_PUBKEY is not a list of sha256//BASE64 pins separated by \";\": ";

INSTANTIATE_TEST_SUITE_P(
    RouterTls, RouterTlsBadValueTest,
    ::testing::Values(
        BadValueCase{
            "NotAPin",
            [](const std::string&, const std::string&) {
              return std::map<std::string, std::string>{{"NAS_HTTP_PINNED_PUBKEY", "AAAA"}};
            },
            [](const std::string&, const std::string&) {
              return kNoPinList +
                     "\"AAAA\" (\"AAAA\" is not \"sha256//\" followed by the Base64 of "
                     "a 32-byte SHA-256)";
            }},
        BadValueCase{"EmptyItem",
                     [](const std::string&, const std::string&) {
                       return std::map<std::string, std::string>{
                           {"NAS_HTTP_PINNED_PUBKEY", kOtherPin + ";;" + kOtherPin}};
                     },
                     [](const std::string&, const std::string&) {
                       return kNoPinList + "\"" + kOtherPin + ";;" + kOtherPin +
                              "\" (item 2 is empty)";
                     }},
        BadValueCase{"PinWithHttp",
                     [](const std::string& router, const std::string&) {
                       std::string http = router;
                       http.replace(0, 5, "http");
                       return std::map<std::string, std::string>{
                           {"NAS_HTTP_PINNED_PUBKEY", kOtherPin}, {"NAS_HTTP_ENDPOINT", http}};
                     },
                     [](const std::string& router, const std::string&) {
                       std::string http = router;
                       http.replace(0, 5, "http");
                       return "NAS_HTTP_PINNED_PUBKEY is set but NAS_HTTP_ENDPOINT is http://: "
                              "without TLS it protects nothing (\"" +
                              http + "\"; use https)";
                     }},
        BadValueCase{"MissingCaFile",
                     [](const std::string&, const std::string& directory) {
                       return std::map<std::string, std::string>{
                           {"NAS_HTTP_CA_FILE", directory + "/none.pem"}};
                     },
                     [](const std::string&, const std::string& directory) {
                       return "NAS_HTTP_CA_FILE cannot be used: \"" + directory +
                              "/none.pem\": No such file or directory";
                     }},
        BadValueCase{"CaFileWithoutCertificate",
                     [](const std::string&, const std::string& directory) {
                       return std::map<std::string, std::string>{
                           {"NAS_HTTP_CA_FILE", directory + "/self-made-key.pem"}};
                     },
                     [](const std::string&, const std::string& directory) {
                       return "NAS_HTTP_CA_FILE cannot be used: \"" + directory +
                              "/self-made-key.pem\": it holds no PEM certificate";
                     }},
        BadValueCase{"BothSet",
                     [](const std::string&, const std::string& directory) {
                       return std::map<std::string, std::string>{
                           {"NAS_HTTP_PINNED_PUBKEY", kOtherPin},
                           {"NAS_HTTP_CA_FILE", directory + "/router-ca/ca.pem"}};
                     },
                     [](const std::string&, const std::string&) {
                       return std::string(
                           "NAS_HTTP_PINNED_PUBKEY and NAS_HTTP_CA_FILE are both set: the router "
                           "is judged by its pinned key or by a CA file, set one of them");
                     }}),
    [](const ::testing::TestParamInfo<BadValueCase>& info) { return info.param.name; });

}  // namespace
