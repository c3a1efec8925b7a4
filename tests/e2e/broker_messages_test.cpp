// What a broker delivers that the agent must not take as an event: a
// retained message (a real mosquitto sends it on every subscription), a
// message on another topic, an event that lists more MACs than one client
// may have (near the 64 MiB packet cap: memory read from /proc); and an
// identifier or access key the broker cannot take, which ends start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/hostile_broker.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// Resident memory means nothing under a sanitizer's allocator (it keeps
// what is freed, and shadows the rest).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#else
constexpr bool kGlibcMalloc = true;
#endif

// User and system CPU a process has used so far, for the record.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class BrokerMessagesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_ && HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  // roamer holds kKept and kDropped; an event listing kKept alone kicks kDropped.
  void storeRoamer() {
    site_.cloud().setClients({{"roamer", "roamer-pw", sim::expiryText(24h), {kKept, kDropped}}});
  }
  std::string eventDroppingOne() const {
    return R"({"name":"roamer","mac":[")" + kKept + R"("],"password":"p","expired_at":")" +
           sim::expiryText(24h) + R"("})";
  }
  std::size_t kickLines() const {
    return nas::testing::countStartingWith(agent_->lines(), "[local][200]Kick User: ");
  }
  std::size_t receivedLines() const {
    return nas::testing::countStartingWith(agent_->lines(), "[mqtt][200]received msg: ");
  }

  std::map<std::string, std::string> environment(int brokerPort) const {
    auto env = site_.agentEnvironment(brokerPort);
    env["EXECUTE_INTERVAL_MIN"] = "";
    return env;
  }

  const std::string kKept = "02:00:00:00:00:01";
  const std::string kDropped = "02:00:00:00:00:02";
  sim::Site site_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

// The broker kept an event from before the agent came: it is older than the
// client list the agent fetches after subscribing, so it kicks nothing.
TEST_F(BrokerMessagesTest, RetainedMessageIsNotApplied) {
  storeRoamer();
  nas::testing::MosquittoBroker broker;
  ASSERT_TRUE(broker.publish(topic(), eventDroppingOne(), 1, true));
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port()));
  const std::string notice = "mqtt: retained message on " + topic() +
                             " not applied: the catch-up sync after each subscription is newer";
  ASSERT_TRUE(agent_->waitForLine([&](const std::string& line) { return line == notice; }, kWait));
  EXPECT_EQ(receivedLines(), 0u);
  EXPECT_EQ(kickLines(), 0u);

  // The same event sent live (the publisher asks for retention again: the
  // broker sends it to a subscriber as a live one) is applied.
  ASSERT_TRUE(broker.publish(topic(), eventDroppingOne(), 1, true));
  ASSERT_TRUE(nas::testing::waitForEntries(
      *agent_, "[local][200]Kick User: roamer, Mac: " + kDropped, 1, kWait));
  const auto lines = agent_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);
  EXPECT_EQ(receivedLines(), 1u);
}

// A broker that delivers another agent's events (a wildcard subscription, an
// ACL gone wrong) does not get them applied here.
TEST_F(BrokerMessagesTest, MessageOnAnotherTopicIsIgnored) {
  storeRoamer();
  nas::testing::HostileBroker broker;
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port()));
  ASSERT_TRUE(broker.waitForSubscribes(1, kWait));
  const std::vector<std::string> others{"orv_nas_events/nas-sim-0002", "orv_nas_events/",
                                        topic() + "/more", "other"};
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    ASSERT_EQ(broker.sendToSubscribers(
                  nas::testing::HostileBroker::publishPacket(other, eventDroppingOne())),
              1u);
    const std::string notice =
        "mqtt: message on " + other + " ignored: this agent's events come on " + topic();
    EXPECT_TRUE(
        agent_->waitForLine([&](const std::string& line) { return line == notice; }, kWait));
  }
  EXPECT_EQ(receivedLines(), 0u);
  EXPECT_EQ(kickLines(), 0u);

  ASSERT_EQ(broker.sendToSubscribers(
                nas::testing::HostileBroker::publishPacket(topic(), eventDroppingOne())),
            1u);
  ASSERT_TRUE(nas::testing::waitForEntries(
      *agent_, "[local][200]Kick User: roamer, Mac: " + kDropped, 1, kWait));
  EXPECT_EQ(receivedLines(), 1u);
}

// An event near the packet cap listing millions of MACs is counted and
// refused before anything is built for them, and its memory goes back.
TEST_F(BrokerMessagesTest, EventListingMillionsOfMacsIsRefusedBeforeItsSetIsBuilt) {
  constexpr int kMacs = 5'000'000;
  storeRoamer();
  nas::testing::HostileBroker broker;
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment(broker.port()));
  ASSERT_TRUE(broker.waitForSubscribes(1, kWait));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));

  std::string payload = R"({"name":"roamer","mac":[)";
  payload.reserve(std::size_t{kMacs} * 11 + 64);
  char mac[16];
  for (int i = 0; i < kMacs; ++i) {
    std::snprintf(mac, sizeof mac, "%s\"%07d\"", i == 0 ? "" : ",", i);
    payload += mac;
  }
  payload += "]}";
  ASSERT_LT(payload.size(), std::size_t{64} << 20);
  const auto before = nas::testing::processFigures(agent_->pid());
  ASSERT_TRUE(before);

  ASSERT_EQ(broker.sendToSubscribers(nas::testing::HostileBroker::publishPacket(topic(), payload)),
            1u);
  // The handler has returned once the next event is handled.
  ASSERT_EQ(broker.sendToSubscribers(nas::testing::HostileBroker::publishPacket(
                topic(), R"({"name":"after","mac":[]})")),
            1u);
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs(R"([mqtt][200]received msg:  {"name":"after","mac":[]})"), kWait));
  const auto after = nas::testing::processFigures(agent_->pid());
  ASSERT_TRUE(after);
  const long payloadKiB = static_cast<long>(payload.size() >> 10);
  std::cerr << "event of " << payloadKiB << " KiB: resident " << before->residentKiB << " -> "
            << after->residentKiB << " KiB, peak " << after->peakResidentKiB << " KiB, CPU "
            << cpuSeconds(agent_->pid()) << " s\n";
  const std::string notice = "event for client roamer not applied: it lists " +
                             std::to_string(kMacs) + " MACs (at most 100000)";
  const auto lines = agent_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);
  EXPECT_EQ(kickLines(), 0u);
  if (!kGlibcMalloc) return;
  // The payload is read, queued, masked and logged (a copy each, one at a
  // time), never held again per MAC: the set of them took some 7 times the
  // payload.
  EXPECT_LT(after->peakResidentKiB - before->residentKiB, 4 * payloadKiB);
  EXPECT_LT(after->residentKiB - before->residentKiB, 16L << 10);
  EXPECT_TRUE(agent_->running());
}

// What the broker cannot take ends start-up before any peer is asked, with a
// line that says why, rather than a length that wraps and a bare "EOF".
TEST_F(BrokerMessagesTest, IdentifierOrAccessKeyTheBrokerCannotTakeEndsStartUp) {
  struct Case {
    const char* what;
    const char* variable;
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"a '+'", "ORV_NAS_IDENTIFIER", "nas+1",
       "ORV_NAS_IDENTIFIER holds '+' or '#', which the broker reads as a wildcard in the event "
       "topic (every agent's events)"},
      {"a '#'", "ORV_NAS_IDENTIFIER", "#",
       "ORV_NAS_IDENTIFIER holds '+' or '#', which the broker reads as a wildcard in the event "
       "topic (every agent's events)"},
      {"an identifier too long for the topic", "ORV_NAS_IDENTIFIER", std::string(65521, 'i'),
       "ORV_NAS_IDENTIFIER is 65521 bytes long: the event topic it names would be over the "
       "broker's limit of 65535 bytes (at most 65520)"},
      {"an access key too long", "ORV_NAS_ACCESS_KEY", std::string(65536, 'k'),
       "ORV_NAS_ACCESS_KEY is 65536 bytes long: the broker takes at most 65535"},
  };
  nas::testing::HostileBroker broker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = environment(broker.port());
    env[c.variable] = c.value;
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    EXPECT_EQ(agent_->waitForExit(kWait), 1);
    EXPECT_TRUE(agent_->waitForOutputEnd(kWait));
    const auto lines = agent_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
  }
  EXPECT_TRUE(site_.cloud().requests().empty());
  EXPECT_EQ(broker.subscribeCount(), 0u);

  // At the bounds, both go to the broker.
  auto env = environment(broker.port());
  env["ORV_NAS_IDENTIFIER"] = std::string(65520, 'i');
  env["ORV_NAS_ACCESS_KEY"] = std::string(65535, 'k');
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  EXPECT_TRUE(broker.waitForSubscribes(1, kWait));
}

}  // namespace
