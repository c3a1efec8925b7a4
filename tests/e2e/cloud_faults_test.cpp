// Faults of the cloud service's answer, end to end: cut off in transit, a
// Content-Length longer than the body, a body of 200 MiB, a gzip bomb. The
// sync that meets one (here: the catch-up sync after a broker reconnection)
// must fail as a transport failure, with no crash, no Sync line and the
// table kept as it was, which a removal-only event then shows through the
// kicks it makes.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/hostile_cloud.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 40s;
const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kAlicePassword = "alice-pw-6021";
const std::string kMalloryPassword = "mallory-pw-1188";

struct FaultCase {
  const char* name;
  nas::testing::CloudFault fault;
  const char* errorHas;  // in the plain line that reports the failure
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class CloudFaultsTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(
          *agent_, site_,
          {{"client password", kAlicePassword}, {"client password", kMalloryPassword}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  static std::vector<sim::CloudClient> faultyClients() {
    // Long enough that a cut lands inside the list; alice is not on it.
    std::vector<std::string> macs;
    for (int i = 0; i < 200; ++i) macs.push_back(nas::testing::testMac(i, 0x77));
    return {{"mallory", kMalloryPassword, sim::expiryText(24h), macs}};
  }

  sim::Site site_;
  nas::testing::HostileCloud cloud_{site_.certificates(),
                                    {{"alice", kAlicePassword, sim::expiryText(24h), {kA1, kA2}}},
                                    faultyClients()};
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_P(CloudFaultsTest, SyncFailsAndKeepsTheTable) {
  auto env = site_.agentEnvironment(broker_.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  env["ORV_API_URL"] = cloud_.baseUrl();
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  ASSERT_EQ(nas::testing::countEntries(agent_->lines(), "[local][200]Sync Mac To DB"), 1u);
  if (GetParam().fault == nas::testing::CloudFault::kGzipBomb)
    nas::testing::HostileCloud::gzipBomb();  // made now

  cloud_.setFault(GetParam().fault);
  const std::size_t before = agent_->lines().size();
  broker_.restart();  // the reconnection brings a catch-up sync at once
  ASSERT_TRUE(cloud_.waitForRequests(2, kWait));
  // The failure is a plain line of its own; nothing else is logged for it.
  const auto failure = agent_->waitForLineIndex(nas::testing::plainLine(), kWait, before);
  ASSERT_TRUE(failure);
  EXPECT_NE(agent_->lines()[*failure].find(GetParam().errorHas), std::string::npos);
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));

  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                              R"({"name":"alice","mac":[]})"));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: alice, Mac: " + kA2), kWait));
  const auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: alice, Mac: " + kA1), 1u);
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Sync Mac To DB"), 1u);
  EXPECT_EQ(nas::testing::countStartingWith(lines, "[ostrevan]"), 1u);  // the start-up fetch only
  EXPECT_EQ(nas::testing::countStartingWith(lines, "[local][200]Kick User: mallory"), 0u);
  EXPECT_EQ(cloud_.requestCount(), 2u);
  EXPECT_TRUE(agent_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloudFaultsTest,
    ::testing::Values(FaultCase{"CutOff", nas::testing::CloudFault::kCutOff, "transfer closed"},
                      FaultCase{"LongContentLength", nas::testing::CloudFault::kLongContentLength,
                                "transfer closed"},
                      FaultCase{"HugeBody", nas::testing::CloudFault::kHugeBody,
                                "answer body larger than 67108864 bytes"},
                      FaultCase{"GzipBomb", nas::testing::CloudFault::kGzipBomb,
                                "answer body larger than 67108864 bytes"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
