// The two secrets from the credentials directory the service manager
// passes (CREDENTIALS_DIRECTORY) instead of the environment: the built agent
// signs in at the cloud, the router and a broker that lets only its access
// key in; a variable that is set still wins; a credential file that cannot be
// read ends start-up with status 1 before any peer is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

class CredentialsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(*agent_, site_,
                                          {{"wrong access key", "file-key-not-taken"}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  void writeCredential(const std::string& name, const std::string& content) {
    std::ofstream(credentials_.file(name), std::ios::binary) << content;
  }

  // The site's environment without the two secrets, and the credentials
  // directory beside it.
  std::map<std::string, std::string> environment(int brokerPort) const {
    auto env = site_.agentEnvironment(brokerPort);
    env.erase("ORV_NAS_ACCESS_KEY");
    env.erase("NAS_HTTP_PASSWORD");
    env["CREDENTIALS_DIRECTORY"] = credentials_.path();
    env["EXECUTE_INTERVAL_MIN"] = "";
    return env;
  }

  nas::testing::BrokerLogin agentLogin() const {
    return {site_.options().identifier, site_.options().accessKey};
  }

  sim::Site site_;
  nas::testing::TempDir credentials_{"nas-credentials-"};
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(CredentialsTest, SecretsFromFilesReachEveryPeer) {
  writeCredential("ORV_NAS_ACCESS_KEY", site_.options().accessKey + "\n");
  writeCredential("NAS_HTTP_PASSWORD", site_.options().router.password + "\n");
  nas::testing::MosquittoBroker broker(0, agentLogin());
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port()));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  const auto requests = site_.cloud().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("Access-Key"), site_.options().accessKey);
  EXPECT_EQ(site_.router().loginCount(), 1u);
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[local][422]Web Password Wrong"), 0u);
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[local][200]Complete Check Auth Status"),
            1u);
}

TEST_F(CredentialsTest, VariableThatIsSetWinsOverItsFile) {
  writeCredential("ORV_NAS_ACCESS_KEY", "file-key-not-taken\n");
  writeCredential("NAS_HTTP_PASSWORD", site_.options().router.password);
  nas::testing::MosquittoBroker broker(0, agentLogin());
  auto env = environment(broker.port());
  env["ORV_NAS_ACCESS_KEY"] = site_.options().accessKey;
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  EXPECT_EQ(site_.cloud().requests().front().header("Access-Key"), site_.options().accessKey);
}

TEST_F(CredentialsTest, UnreadableCredentialEndsStartUpWithStatus1) {
  writeCredential("ORV_NAS_ACCESS_KEY", site_.options().accessKey);
  // Tests run as root, who reads any file: a directory is what cannot be read.
  std::filesystem::create_directory(credentials_.file("NAS_HTTP_PASSWORD"));
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(nas::testing::freePort()));
  EXPECT_EQ(agent_->waitForExit(kWait), 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  EXPECT_EQ(
      nas::testing::messagesOf(agent_->lines()),
      (std::vector<std::string>{"plain: credential " + credentials_.file("NAS_HTTP_PASSWORD") +
                                " cannot be read: Is a directory"}));
  EXPECT_EQ(site_.cloud().requestCount(), 0u);
  EXPECT_EQ(site_.router().loginCount(), 0u);
}

// A file saved with a CRLF line end signs in as well (its "\r" once went
// into every header and broke each request).
TEST_F(CredentialsTest, AFileWithACrlfLineEndSignsIn) {
  writeCredential("ORV_NAS_ACCESS_KEY", site_.options().accessKey + "\r\n");
  writeCredential("NAS_HTTP_PASSWORD", site_.options().router.password + "\r\n");
  nas::testing::MosquittoBroker broker(0, agentLogin());
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port()));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  EXPECT_EQ(site_.cloud().requests().front().header("Access-Key"), site_.options().accessKey);
  EXPECT_EQ(site_.router().loginCount(), 1u);
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(), "[local][200]Complete Check Auth Status"),
            1u);
}

// An endless file is not read on, and a control character inside is not
// sent: either ends start-up with status 1 before any peer is asked.
TEST_F(CredentialsTest, AnEndlessFileOrAControlCharacterEndsStartUpWithStatus1) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string line;
  };
  const std::string key = credentials_.file("ORV_NAS_ACCESS_KEY");
  const std::vector<Case> cases{
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", key); },
       "credential " + key + " cannot be read: it is longer than 65536 bytes"},
      {"a line break inside", [&] { writeCredential("ORV_NAS_ACCESS_KEY", "half\nkey\n"); },
       "credential " + key +
           " cannot be used: it holds a control character (0x0a) besides one line break at its "
           "end"},
  };
  writeCredential("NAS_HTTP_PASSWORD", site_.options().router.password);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(key);
    c.write();
    nas::testing::AgentProcess agent(environment(nas::testing::freePort()));
    EXPECT_EQ(agent.waitForExit(kWait), 1);
    ASSERT_TRUE(agent.waitForOutputEnd(kWait));
    EXPECT_EQ(nas::testing::messagesOf(agent.lines()),
              (std::vector<std::string>{"plain: " + c.line}));
  }
  EXPECT_EQ(site_.cloud().requestCount(), 0u);
  EXPECT_EQ(site_.router().loginCount(), 0u);
}

// A secret found nowhere, or empty, is named in a plain line at start-up;
// the agent goes on as before, and the cloud service's refusal ends it.
TEST_F(CredentialsTest, AMissingOrEmptySecretIsNamedAndTheCloudStillDecides) {
  // The unit's stand-in for a missing file is a lone line break.
  writeCredential("NAS_HTTP_PASSWORD", "\n");
  site_.cloud().setCode(42207);
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(nas::testing::freePort()));
  EXPECT_EQ(agent_->waitForExit(kWait), 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  const std::vector<std::string> messages = nas::testing::messagesOf(agent_->lines());
  ASSERT_GE(messages.size(), 3u) << nas::testing::dumpLines(agent_->lines());
  EXPECT_EQ(messages[0],
            "plain: access key missing: ORV_NAS_ACCESS_KEY is not set and its "
            "credential file " +
                credentials_.file("ORV_NAS_ACCESS_KEY") +
                " is missing; the cloud service will refuse the agent");
  EXPECT_EQ(messages[1],
            "plain: router password missing: NAS_HTTP_PASSWORD is not set and its "
            "credential file " +
                credentials_.file("NAS_HTTP_PASSWORD") +
                " is empty; the router will refuse the web login");
  EXPECT_EQ(
      nas::testing::countEntries(agent_->lines(), "[ostrevan][422]Nas Identifier/AccessKey Wrong"),
      1u);
  const auto requests = site_.cloud().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().header("Access-Key"), "");
}

}  // namespace
