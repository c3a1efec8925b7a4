// The device table's memory against what came in, end to end over a real
// mosquitto and the simulated site, read from /proc/<pid>/status as the
// operator sees it: events that bring 100,000 devices each for clients with
// long names and passwords cost what their devices are, not the devices
// times the texts; and a sync that empties the table gives the memory back
// to the system.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;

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

constexpr auto kWait = 60s;
constexpr int kEvents = 3;
constexpr std::size_t kMacsPerEvent = 100000;

std::string eventPayload(int event, const std::string& expiry) {
  const std::string name = std::string(1020, 'n') + std::to_string(event);
  std::string payload = R"({"name":")" + name + R"(","password":")" + std::string(1024, 'p') +
                        R"(","expired_at":")" + expiry + R"(","mac":[)";
  payload.reserve(payload.size() + kMacsPerEvent * 20 + 4);
  char mac[24];
  for (std::size_t i = 0; i < kMacsPerEvent; ++i) {
    std::snprintf(mac, sizeof mac, "%s\"%02x:00:00:%02zx:%02zx:%02zx\"", i ? "," : "", 0x10 + event,
                  (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    payload += mac;
  }
  return payload + "]}";
}

long residentKiB(pid_t pid) {
  const auto figures = nas::testing::processFigures(pid);
  return figures ? figures->residentKiB : -1;
}

class TableMemoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_ && HasFailure()) {
      // The event lines are megabytes long: their starts only.
      std::string shown;
      for (const std::string& line : agent_->lines()) shown += line.substr(0, 200) + "\n";
      std::cerr << shown;
    }
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(TableMemoryTest, ClientsOfManyDevicesCostTheirDevicesAndAnEmptiedTableIsGivenBack) {
  if (!kGlibcMalloc) GTEST_SKIP() << "resident memory means nothing under a sanitizer's allocator";
  const std::string expiry = sim::expiryText(24h);
  auto env = site_.agentEnvironment(broker_.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  const std::string topic = "orv_nas_events/" + site_.options().identifier;
  const long before = residentKiB(agent_->pid());
  ASSERT_GT(before, 0);

  for (int event = 0; event < kEvents; ++event)
    ASSERT_TRUE(broker_.publish(topic, eventPayload(event, expiry)));
  // Events are handled in order: once this one is in, the big ones are.
  ASSERT_TRUE(broker_.publish(topic, R"({"name":"marker","mac":[]})"));
  ASSERT_TRUE(agent_->waitForLine(
      [](const std::string& line) {
        const auto message = nas::testing::logMessage(line);
        return message && message->find(R"({"name":"marker")") != std::string::npos;
      },
      kWait));
  const long filled = residentKiB(agent_->pid());
  // 300,000 records with 2 KiB of texts each, copied into every record,
  // took some 650 MiB; held once for each client's records they take some
  // 45 MiB (the handler's own passing use of an event's MACs included).
  EXPECT_LT(filled - before, 120 * 1024) << "before " << before << " KiB, filled " << filled;

  // A sync answered with another code empties the table; what it held goes
  // back to the system (before, some 600 MiB stayed resident).
  site_.cloud().setCode(500);
  const std::size_t lines = agent_->lines().size();
  broker_.restart();
  ASSERT_TRUE(
      agent_->waitForLine(nas::testing::logEntryIs("[ostrevan][500]Fetch Users"), kWait, lines));
  long after = 0;
  EXPECT_TRUE(nas::testing::eventually(
      [&] {
        after = residentKiB(agent_->pid());
        return after - before < 32 * 1024;
      },
      20s))
      << "before " << before << " KiB, filled " << filled << " KiB, after the emptying " << after;
  EXPECT_TRUE(agent_->running());
}

}  // namespace
