// Faults of the broker, end to end: a real mosquitto restarted again and
// again while change events flow, and a broker that sends bytes no broker
// should (malformed packets, payloads that are not JSON). The agent must
// handle every event published while it is connected, come back after every
// loss with its subscription, and never crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/hostile_broker.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
const std::string kRoamerPassword = "roamer-pw-5190";

class BrokerFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(*agent_, site_, {{"client password", kRoamerPassword}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  sim::Site site_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

// Five restarts, three events in each connected stretch: each event lists
// all of the client's devices but one, so each kicks exactly that one, and a
// lost event shows as a missing kick.
TEST_F(BrokerFaultsTest, BrokerRestartedFiveTimesWhileEventsFlowLosesNoEvent) {
  constexpr int kRestarts = 5;
  constexpr int kEventsPerStretch = 3;
  constexpr int kEvents = (kRestarts + 1) * kEventsPerStretch;
  std::vector<std::string> macs;
  for (int i = 0; i < kEvents; ++i) macs.push_back(nas::testing::testMac(i));
  site_.cloud().setClients({{"roamer", kRoamerPassword, sim::expiryText(24h), macs}});

  nas::testing::MosquittoBroker broker;
  auto env = site_.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  const std::string subscribed = "Received SUBSCRIBE from " + site_.options().identifier;
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker.waitForLog(subscribed, kWait));
  // The sync the agent runs after each reconnection must not put the kicked
  // devices back: an answer without a code leaves the table as it is.
  site_.cloud().setRawBody("{}");

  int event = 0;
  for (int stretch = 0; stretch <= kRestarts; ++stretch) {
    if (stretch > 0) {
      broker.restart();
      ASSERT_TRUE(
          nas::testing::waitForEntries(*agent_, "[mqtt][500]Connect lost: ", stretch, kWait))
          << "restart " << stretch;
      ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][200]Connected", stretch + 1, kWait))
          << "restart " << stretch;
      // Published before the subscription is back, an event would be lost
      // by the broker, not by the agent.
      ASSERT_TRUE(broker.waitForLog(subscribed, kWait)) << "restart " << stretch;
    }
    for (int k = 0; k < kEventsPerStretch; ++k, ++event) {
      std::string listed;
      for (int i = 0; i < kEvents; ++i)
        if (i != event) listed += (listed.empty() ? "\"" : ",\"") + macs[i] + "\"";
      ASSERT_TRUE(broker.publish(topic(), R"({"name":"roamer","mac":[)" + listed + "]}"));
    }
    ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][200]received msg: ", event, kWait))
        << "stretch " << stretch;
    ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[local][200]Kick User: ", event, kWait))
        << "stretch " << stretch;
  }

  const auto lines = agent_->lines();
  EXPECT_EQ(nas::testing::countStartingWith(lines, "[mqtt][200]received msg: "),
            std::size_t{kEvents});
  EXPECT_EQ(nas::testing::countStartingWith(lines, "[mqtt][500]Connect lost: "),
            std::size_t{kRestarts});
  EXPECT_EQ(nas::testing::countEntries(lines, "[mqtt][200]Connected"), std::size_t{kRestarts + 1});
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Kick User: roamer, Mac: " + macs[i]),
              1u)
        << macs[i];
  }
  // Each kick asked the router for the device's sessions (the last lookup
  // may still be on its way when the last kick line is read).
  auto lookupsOf = [](const std::vector<sim::CallRecord>& calls) {
    std::map<std::string, int> lookups;
    for (const auto& call : calls) {
      if (call.exchange() == "ppp_online/show" && call.param.is_object() &&
          call.param.contains("KEYWORDS"))
        ++lookups[call.param["KEYWORDS"].get<std::string>()];
    }
    return lookups;
  };
  site_.router().waitForCalls(
      [&](const std::vector<sim::CallRecord>& calls) {
        const auto lookups = lookupsOf(calls);  // the check's own listing has KEYWORDS "" too
        return std::all_of(macs.begin(), macs.end(),
                           [&](const std::string& mac) { return lookups.count(mac) != 0; });
      },
      kWait);
  std::map<std::string, int> lookups = lookupsOf(site_.router().calls());
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(lookups[macs[i]], 1) << macs[i];
  EXPECT_TRUE(agent_->running());
}

struct MalformedPacket {
  const char* what;
  std::string bytes;
};

// Each malformed packet drops the connection; the agent makes it again,
// subscribes again, and goes on handling events. A connection lost this
// soon after being made counts as a failed attempt, so each packet gets an
// agent of its own (one agent would wait longer after each).
TEST_F(BrokerFaultsTest, MalformedPacketsDropTheConnectionWhichIsMadeAgain) {
  nas::testing::HostileBroker broker;
  auto env = site_.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(broker.waitForSubscribes(1, kWait));

  // Well-formed packets whose payloads are anything but an event: each is
  // handled (logged) and the connection stays.
  const std::vector<std::string> oddPayloads{
      "",
      std::string("\xff\xfe\x00\x01 not json \xc3\x28", 14),
      R"({"name":)",
      R"([1,2,{"name":"x"}])",
      std::string(70000, '{'),
      R"({"name":"nobody","mac":{"a":{"b":[null,true,-1e999]}},"expired_at":"9999-99-99 99:99:99"})",
  };
  for (const auto& payload : oddPayloads) {
    ASSERT_EQ(
        broker.sendToSubscribers(nas::testing::HostileBroker::publishPacket(topic(), payload)), 1u);
  }
  ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][200]received msg: ", oddPayloads.size(),
                                           kWait));
  EXPECT_EQ(nas::testing::countStartingWith(agent_->lines(), "[mqtt][500]Connect lost: "), 0u);

  const std::vector<MalformedPacket> malformed{
      {"reserved packet type", std::string("\xf0\x00", 2)},
      {"remaining length of five bytes", std::string("\x30\xff\xff\xff\xff\x7f", 6)},
      {"PUBLISH at QoS 3", std::string("\x36\x05\x00\x01"
                                       "a\x00\x01",
                                       7)},
      {"topic longer than the packet", std::string("\x30\x03\x00\x09"
                                                   "a",
                                                   5)},
      {"QoS 1 PUBLISH with packet id 0", std::string("\x32\x05\x00\x01"
                                                     "a\x00\x00",
                                                     7)},
      {"PUBACK of three bytes", std::string("\x40\x03\x00\x01\x00", 5)},
      {"SUBACK with reserved flags", std::string("\x92\x03\x00\x01\x00", 5)},
      {"PINGRESP with a body", std::string("\xd0\x01\x00", 3)},
  };
  std::size_t subscribes = broker.subscribeCount();
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    SCOPED_TRACE(malformed[i].what);
    if (i > 0) {
      agent_.reset();
      agent_ = std::make_unique<nas::testing::AgentProcess>(env);
      ASSERT_TRUE(broker.waitForSubscribes(++subscribes, kWait));
      ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    }
    ASSERT_EQ(broker.sendToSubscribers(malformed[i].bytes), 1u);
    ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][500]Connect lost: ", 1, kWait));
    ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][200]Connected", 2, kWait));
    ASSERT_TRUE(broker.waitForSubscribes(++subscribes, kWait));
    EXPECT_EQ(nas::testing::countStartingWith(agent_->lines(),
                                              "[mqtt][500]Connect lost:  malformed packet"),
              1u);
  }

  // Still handling events afterwards.
  ASSERT_EQ(broker.sendToSubscribers(nas::testing::HostileBroker::publishPacket(
                topic(), R"({"name":"after","mac":[]})")),
            1u);
  EXPECT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs(R"([mqtt][200]received msg:  {"name":"after","mac":[]})"), kWait));
  EXPECT_TRUE(agent_->running());
}

// A broker that drops every connection soon after it is made (here: a
// malformed packet it sends again each time) meets doubling waits, not a
// tight loop, and the third loss in a row says what happened.
TEST_F(BrokerFaultsTest, ConnectionsLostSoonAfterMakingThemMeetGrowingWaits) {
  nas::testing::HostileBroker broker;
  auto env = site_.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(broker.waitForSubscribes(1, kWait));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));

  const std::string malformed("\xf0\x00", 2);
  std::vector<std::chrono::milliseconds> waits;
  for (std::size_t loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE(loss);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(broker.sendToSubscribers(malformed), 1u);
    ASSERT_TRUE(broker.waitForSubscribes(loss + 1, kWait));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent));
    ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][200]Connected", loss + 1, kWait));
  }
  EXPECT_GE(waits[0], 900ms);
  EXPECT_GE(waits[1], 1900ms);
  EXPECT_GE(waits[2], 3900ms);
  const std::string notice =
      "mqtt: the connection to the broker was lost 3 times in a row, each within 60 s of making "
      "it (last: malformed packet); reconnecting after growing waits";
  const auto lines = agent_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);
  EXPECT_EQ(nas::testing::countStartingWith(lines, "[mqtt][500]Connect lost: "), 3u);
  EXPECT_TRUE(agent_->running());
}

// Two agents under one identifier at a real broker: each connection of one
// ends the other's. The waits double on both sides instead of thousands of
// reconnections a second, and each says what the usual cause is.
TEST_F(BrokerFaultsTest, TwoAgentsWithOneIdentifierDoNotStorm) {
  nas::testing::MosquittoBroker broker;
  auto env = site_.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  nas::testing::AgentProcess twin(env);
  const std::string notice =
      "mqtt: the broker closed the connection without a reason 3 times in a row, each within 60 s "
      "of making it (another client connecting with the same identifier is the usual cause); "
      "reconnecting after growing waits";
  auto isNotice = [&](const std::string& line) { return line == notice; };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent_->waitForLine(isNotice, kWait) || twin.waitForLine(isNotice, 1s));
  // Losses 1, 2 and 3 of one agent are followed by waits of 1, 2 and 4 s;
  // without them each agent reconnected hundreds of times a second.
  const auto connections = nas::testing::countEntries(agent_->lines(), "[mqtt][200]Connected") +
                           nas::testing::countEntries(twin.lines(), "[mqtt][200]Connected");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(connections, 12u) << "in " << seconds.count() << " s";
  if (HasFailure()) std::cerr << "twin:\n" << nas::testing::dumpLines(twin.lines());
}

// A packet announcing more than 64 MiB is refused from its fixed header: the
// body is never waited for (it never comes here), the connection is dropped
// with a plain line, and made again.
TEST_F(BrokerFaultsTest, OversizedPacketDropsTheConnectionWithAPlainLine) {
  nas::testing::HostileBroker broker;
  auto env = site_.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(broker.waitForSubscribes(1, kWait));

  constexpr std::size_t kLimit = 64u * 1024 * 1024;
  // The header and the start of the body: the topic.
  const std::string start = nas::testing::HostileBroker::publishPacket(topic(), "").substr(2);
  ASSERT_EQ(
      broker.sendToSubscribers(nas::testing::HostileBroker::publishHeader(kLimit + 1) + start), 1u);
  ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][500]Connect lost: ", 1, kWait));
  ASSERT_TRUE(nas::testing::waitForEntries(*agent_, "[mqtt][200]Connected", 2, kWait));
  ASSERT_TRUE(broker.waitForSubscribes(2, kWait));

  const auto lines = agent_->lines();
  const std::string notice =
      "mqtt: packet of 67108865 bytes from the broker is over the limit of 67108864 bytes, "
      "connection dropped";
  const auto noticeAt = std::find(lines.begin(), lines.end(), notice);
  ASSERT_NE(noticeAt, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);
  const auto lostAt = std::find_if(lines.begin(), lines.end(),
                                   nas::testing::logEntryStartingWith("[mqtt][500]Connect lost: "));
  ASSERT_NE(lostAt, lines.end());
  EXPECT_EQ(nas::testing::logMessage(*lostAt),
            "[mqtt][500]Connect lost:  packet over 67108864 bytes");
  EXPECT_LT(noticeAt, lostAt) << "the plain line comes first";

  // Still handling events afterwards.
  ASSERT_EQ(broker.sendToSubscribers(nas::testing::HostileBroker::publishPacket(
                topic(), R"({"name":"after","mac":[]})")),
            1u);
  EXPECT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs(R"([mqtt][200]received msg:  {"name":"after","mac":[]})"), kWait));
  EXPECT_TRUE(agent_->running());
}
}  // namespace
