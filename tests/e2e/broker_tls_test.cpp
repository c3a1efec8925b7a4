// The broker connection over TLS (ORV_MQTT_TLS=1) against a real mosquitto
// with a TLS listener whose certificates come from the site's test CA:
// events and kicks over it, directly and through a SOCKS5 proxy; the
// certificates the agent must refuse (another CA, another name, expired,
// not yet valid) each end start-up with exit status 2 and a line saying
// what was wrong; an unusable ORV_MQTT_TLS ends it with status 1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/site.h"
#include "sim/test_ca.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kAlicePassword = "alice-pw-5120";
const std::string kProxyPassword = "proxy-pw-8841";

nas::testing::BrokerTls listenerWith(const sim::TestCertificates& certificates) {
  return {certificates.caFile, certificates.serverCertFile, certificates.serverKeyFile};
}

class BrokerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string expiry = sim::expiryText(24h);
    site_.cloud().setClients({{"alice", kAlicePassword, expiry, {kA1, kA2}}});
    site_.router().setOnlineDevices(
        {{kA1, "192.168.10.21", "alice-phone"}, {kA2, "192.168.10.22", "alice-tablet"}});
    site_.router().setSessions({{601, kA2, "alice", "192.168.10.22"}});
  }

  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(
          *agent_, site_,
          {{"client password", kAlicePassword}, {"proxy password", kProxyPassword}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  // The agent's environment for a TLS broker at host:port.
  std::map<std::string, std::string> environment(int port, const std::string& host) const {
    auto env = site_.agentEnvironment(port);
    env["ORV_MQTT_HOST"] = host;
    env["ORV_MQTT_TLS"] = "1";
    env["EXECUTE_INTERVAL_MIN"] = "";  // only the start-up check
    return env;
  }

  // The broker's login: only the agent's identifier and access key get in.
  nas::testing::BrokerLogin agentLogin() const {
    return {site_.options().identifier, site_.options().accessKey};
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  // An event that drops a2 from alice: the agent kicks a2's session.
  void expectEventKicksOver(nas::testing::MosquittoBroker& broker) {
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(broker.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
    const std::string payload = R"({"name":"alice","mac":[")" + kA1 + R"("],"password":")" +
                                kAlicePassword + R"(","expired_at":")" + sim::expiryText(24h) +
                                R"("})";
    ASSERT_TRUE(broker.publish(topic(), payload));
    ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));
    EXPECT_TRUE(agent_->waitForLine(
        nas::testing::logEntryIs("[local][200]Kick User: alice, Mac: " + kA2), kWait));
  }

  sim::Site site_;
  nas::testing::TempDir certificates_{"nas-broker-certs-"};
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(BrokerTlsTest, EventsAndKicksOverTlsWithTheHostNameVerified) {
  // A TLS-only listener: the connection works over TLS or not at all.
  nas::testing::MosquittoBroker broker(0, agentLogin(), listenerWith(site_.certificates()));
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port(), "localhost"));
  expectEventKicksOver(broker);
  EXPECT_TRUE(agent_->running());
}

// The proxy's CONNECT names the broker; TLS runs end to end through the
// tunnel, verified against the broker's address.
TEST_F(BrokerTlsTest, TlsThroughTheSocksProxy) {
  nas::testing::MosquittoBroker broker(0, agentLogin(), listenerWith(site_.certificates()));
  const int proxyPort = nas::testing::freePort();
  nas::testing::ChildProcess proxy(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u", "proxyuser",
       "-P", kProxyPassword},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(nas::testing::waitForPort(proxyPort, 10s));
  auto env = environment(broker.port(), "127.0.0.1");
  env["all_proxy"] =
      "socks5://proxyuser:" + kProxyPassword + "@127.0.0.1:" + std::to_string(proxyPort);
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  expectEventKicksOver(broker);
  EXPECT_TRUE(proxy.waitForLine(
      [&](const std::string& line) {
        return line.find("127.0.0.1:" + std::to_string(broker.port())) != std::string::npos;
      },
      kWait));
}

// After start-up a refused certificate is a failed reconnection attempt
// like any other: the agent keeps running and retries after its waits,
// and connects again once the broker shows a certificate it trusts.
TEST_F(BrokerTlsTest, RefusedCertificateOnAReconnectionIsRetried) {
  const nas::testing::BrokerTls good = listenerWith(site_.certificates());
  auto broker = std::make_unique<nas::testing::MosquittoBroker>(0, agentLogin(), good);
  const int port = broker->port();
  const int metricsPort = nas::testing::freePort();
  auto env = environment(port, "localhost");
  env["NAS_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  // Made before the broker goes: every attempt that finds the port closed
  // doubles the agent's next wait.
  const sim::TestCertificates expired = sim::makeServerCertificate(
      site_.certificates(), certificates_.path(), "expired",
      {.notBeforeSeconds = -2 * 24 * 3600, .notAfterSeconds = -24 * 3600});

  broker.reset();
  ASSERT_TRUE(agent_->waitForLine(
      [](const std::string& line) {
        auto message = nas::testing::logMessage(line);
        return message && message->starts_with("[mqtt][500]Connect lost: ");
      },
      kWait));
  broker =
      std::make_unique<nas::testing::MosquittoBroker>(port, agentLogin(), listenerWith(expired));
  // Two attempts refused (mosquitto logs each connection as it comes).
  ASSERT_TRUE(nas::testing::eventually(
      [&] {
        return nas::testing::countMatching(broker->logLines(), [](const std::string& line) {
                 return line.find("New connection from 127.0.0.1") != std::string::npos;
               }) >= 2;
      },
      kWait));
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[mqtt][200]Connected"), 1u);
  EXPECT_FALSE(broker->waitForLog("Received CONNECT", 0ms));
  // Each refused attempt says what was refused, naming the broker.
  EXPECT_TRUE(
      agent_->waitForLine("mqtt: certificate of the broker (localhost:" + std::to_string(port) +
                              ") refused: expired (certificate has expired); the "
                              "connection is tried again after the waits",
                          kWait));
  // And counted.
  httplib::Client metrics("127.0.0.1", metricsPort);
  metrics.set_read_timeout(5s);
  httplib::Result scraped = metrics.Get("/metrics");
  ASSERT_TRUE(scraped);
  const std::string sample = "nas_agent_tls_failures_total{peer=\"broker\",reason=\"expired\"} ";
  EXPECT_NE(scraped->body.find(sample), std::string::npos) << scraped->body;
  EXPECT_EQ(scraped->body.find(sample + "0\n"), std::string::npos) << scraped->body;

  const std::size_t from = agent_->lines().size();
  // The old broker goes first: made while it still listened, the new one
  // found the port taken and ended whenever it got to its listener before
  // the old one was gone (a loaded machine), and nothing listened after.
  broker.reset();
  broker = std::make_unique<nas::testing::MosquittoBroker>(port, agentLogin(), good);
  // The attempt after two or three failed ones comes within 4 s; on a
  // loaded machine or under a sanitizer, slow broker starts can cost a few
  // more failed attempts, each doubling the next wait: up to six of them
  // (a wait of 64 s) are covered.
  EXPECT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), 135s, from));
}

// The broker is reached as localhost (see environment()).
std::string refusedLine(int port, const std::string& what) {
  return "network Error : tls: certificate of the broker (localhost:" + std::to_string(port) +
         ") refused: " + what;
}

struct RefusalCase {
  const char* name;
  // The broker's certificate, made in `directory` from the site's CA or
  // another one.
  std::function<sim::TestCertificates(const sim::TestCertificates& siteCa,
                                      const std::string& directory)>
      certificate;
  std::string what;  // the refusal's reason and OpenSSL's words
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BrokerTlsRefusalTest : public BrokerTlsTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BrokerTlsRefusalTest, StartUpEndsWithStatus2AndNamesWhatFailed) {
  const RefusalCase& c = GetParam();
  nas::testing::MosquittoBroker broker(
      0, agentLogin(), listenerWith(c.certificate(site_.certificates(), certificates_.path())));
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port(), "localhost"));
  EXPECT_EQ(agent_->waitForExit(kWait), 2);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  const auto lines = agent_->lines();
  const std::string expected = refusedLine(broker.port(), c.what);
  EXPECT_EQ(
      nas::testing::countMatching(lines, [&](const std::string& line) { return line == expected; }),
      1u)
      << nas::testing::dumpLines(lines);
  EXPECT_EQ(nas::testing::countEntries(lines, "[mqtt][200]Connected"), 0u);
  // Refused before any CONNECT could carry the access key.
  EXPECT_FALSE(broker.waitForLog("Received CONNECT", 0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, BrokerTlsRefusalTest,
    ::testing::Values(
        RefusalCase{"AnotherCa",
                    [](const sim::TestCertificates&, const std::string& directory) {
                      std::filesystem::create_directory(directory + "/other");
                      return sim::makeTestCertificates(directory + "/other", "another CA");
                    },
                    // The broker sends its CA along: a root the agent does not trust.
                    "not trusted (self-signed certificate in certificate chain)"},
        // Named like the trusted CA, but with a key of its own.
        RefusalCase{"ImpostorCa",
                    [](const sim::TestCertificates&, const std::string& directory) {
                      std::filesystem::create_directory(directory + "/impostor");
                      return sim::makeTestCertificates(directory + "/impostor");
                    },
                    "not trusted (certificate signature failure)"},
        RefusalCase{"AnotherName",
                    [](const sim::TestCertificates& siteCa, const std::string& directory) {
                      return sim::makeServerCertificate(
                          siteCa, directory, "elsewhere",
                          {.subjectAltName = "DNS:elsewhere.example,IP:192.0.2.7"});
                    },
                    "wrong name (hostname mismatch)"},
        RefusalCase{"Expired",
                    [](const sim::TestCertificates& siteCa, const std::string& directory) {
                      return sim::makeServerCertificate(
                          siteCa, directory, "expired",
                          {.notBeforeSeconds = -2 * 24 * 3600, .notAfterSeconds = -24 * 3600});
                    },
                    "expired (certificate has expired)"},
        RefusalCase{"NotYetValid",
                    [](const sim::TestCertificates& siteCa, const std::string& directory) {
                      return sim::makeServerCertificate(
                          siteCa, directory, "future",
                          {.notBeforeSeconds = 24 * 3600, .notAfterSeconds = 2 * 24 * 3600});
                    },
                    "not yet valid (certificate is not yet valid)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A plain broker spoken to with TLS: the handshake fails, and no CONNECT
// (with the access key) goes out in clear.
TEST_F(BrokerTlsTest, PlainBrokerIsAFailedFirstConnection) {
  nas::testing::MosquittoBroker broker(0, agentLogin());
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port(), "127.0.0.1"));
  EXPECT_EQ(agent_->waitForExit(kWait), 2);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  EXPECT_EQ(nas::testing::countMatching(
                agent_->lines(),
                [](const std::string& line) {
                  return line.starts_with("network Error : tls: handshake with 127.0.0.1 failed: ");
                }),
            1u);
  EXPECT_FALSE(broker.waitForLog("Received CONNECT", 0ms));
}

TEST_F(BrokerTlsTest, UnusableSettingEndsStartUpWithStatus1) {
  for (const std::string value : {"yes", "2", " 1", "true"}) {
    auto env = environment(nas::testing::freePort(), "127.0.0.1");
    env["ORV_MQTT_TLS"] = value;
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    EXPECT_EQ(agent_->waitForExit(kWait), 1) << value;
    ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
    EXPECT_EQ(nas::testing::messagesOf(agent_->lines()),
              (std::vector<std::string>{"plain: ORV_MQTT_TLS is not 0 or 1: \"" + value + "\""}))
        << value;
    EXPECT_EQ(site_.cloud().requestCount(), 0u);
  }
}

}  // namespace
