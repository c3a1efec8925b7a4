// A portal that accepts every request and never answers, for a whole run
// of checks, end to end. Each portal request gives up within its limit, so
// the log lines still come (each "Auth User" line after its request, then
// the completion line), an event arriving while a request is held is handled
// at once (the table is not held across the network), and the agent's
// threads stay bounded.
//
// The scheduler's own bound (a firing that would start a third run of the
// same job at once is skipped) needs checks that outlast two minutes; it is
// tested in src/core/schedule_test.cpp with a scripted clock. Here only the
// thread count over the window of two checks is watched.
//
// And a portal that announces 64 MiB in every answer and sends one byte:
// the agent's resident memory, read from /proc, must not follow the claims.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr auto kRequestGivesUp = 45s;  // 30 s, and room for a slow machine
constexpr auto kNextCheck = 75s;

// Resident memory means nothing under a sanitizer's allocator.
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

const std::string kC1 = "02:00:00:00:00:c1";
const std::string kB1 = "02:00:00:00:00:b1";
const std::string kCarolPassword = "carol-pw-4410";
const std::string kBobPassword = "bob-pw-2291";

class PortalFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (agent_) {
      nas::testing::expectNoSecretsLogged(
          *agent_, site_, {{"client password", kCarolPassword}, {"client password", kBobPassword}});
      if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
    }
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(PortalFaultsTest, NeverAnsweringPortalForAWholeRunOfChecks) {
  const std::string expiry = sim::expiryText(24h);
  site_.cloud().setClients(
      {{"carol", kCarolPassword, expiry, {kC1}}, {"bob", kBobPassword, expiry, {kB1}}});
  // carol online and not authenticated: one portal request per check.
  site_.router().setOnlineDevices({{kC1, "192.168.10.41", "c1"}, {kB1, "192.168.10.31", "b1"}});
  site_.router().setSessions({{701, kB1, "bob", "192.168.10.31"}});
  site_.portal().setNeverAnswer(true);

  auto env = site_.agentEnvironment(broker_.port());
  env["EXECUTE_INTERVAL_MIN"] = "1";
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);

  // The start-up check: its portal request is held, given up, then logged.
  ASSERT_TRUE(site_.portal().waitForHeld(1, kWait));
  const std::string authLine = "[local][200]Auth User: carol, Mac: " + kC1 + ", IP: 192.168.10.41";
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs(authLine), kRequestGivesUp));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kWait));
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));

  const auto settled = nas::testing::processFigures(agent_->pid());
  ASSERT_TRUE(settled);
  std::atomic<bool> watching{true};
  std::atomic<long> mostThreads{settled->threads};
  std::thread watcher([&] {
    while (watching) {
      if (auto figures = nas::testing::processFigures(agent_->pid()))
        if (figures->threads > mostThreads) mostThreads = figures->threads;
      // Sampling, not synchronisation: the count is read as it comes.
      std::this_thread::sleep_for(200ms);
    }
  });

  // The next check's portal request is held; an event is handled meanwhile,
  // long before the request is given up.
  ASSERT_TRUE(site_.portal().waitForHeld(2, kNextCheck));
  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                              R"({"name":"bob","mac":[]})"));
  const std::string kickLine = "[local][200]Kick User: bob, Mac: " + kB1;
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs(kickLine), kWait));
  EXPECT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));
  ASSERT_TRUE(
      nas::testing::waitForEntries(*agent_, "[local][200]Complete Check Auth Status", 2, kWait));
  watching = false;
  watcher.join();

  const auto lines = agent_->lines();
  const auto messages = nas::testing::messagesOf(lines);
  // The event's kick came before the check's portal request gave up.
  std::size_t secondAuth = 0, kick = 0;
  for (std::size_t i = 0, auths = 0; i < messages.size(); ++i) {
    if (messages[i] == authLine && ++auths == 2) secondAuth = i;
    if (messages[i] == kickLine) kick = i;
  }
  EXPECT_GT(kick, 0u);
  EXPECT_GT(secondAuth, kick);
  // A check thread, the event's work and the HTTP client's name lookups
  // come and go; nothing piles up.
  EXPECT_LE(mostThreads.load(), settled->threads + 4)
      << "threads: " << settled->threads << " settled, " << mostThreads.load() << " at most";
  EXPECT_TRUE(agent_->running());
}

// Answers every portal request with a claim of 64 MiB, one byte, and then
// nothing until released (and then the connection is cut).
class ClaimingPortal {
 public:
  static constexpr std::size_t kClaimed = 64u << 20;

  explicit ClaimingPortal(const sim::TestCertificates& certificates)
      : server_(certificates.serverCertFile.c_str(), certificates.serverKeyFile.c_str()) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server_.Get("/webradius", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          kClaimed, "text/html", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              sink.write("<", 1);
              std::lock_guard lock(mutex_);
              ++answered_;
              changed_.notify_all();
              return true;
            }
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 60s, [this] { return released_; });
            return false;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ClaimingPortal() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  bool waitForAnswered(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answered_ >= count; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int answered_ = 0;
  bool released_ = false;
};

TEST_F(PortalFaultsTest, AnnouncedLengthsOfPortalAnswersCommitNoMemory) {
  if (!kGlibcMalloc) GTEST_SKIP() << "resident memory means nothing under a sanitizer's allocator";
  constexpr int kAtOnce = 8;  // the default concurrency of portal requests
  ClaimingPortal portal(site_.certificates());
  const std::string expiry = sim::expiryText(24h);
  std::vector<sim::CloudClient> clients;
  std::vector<sim::LanDevice> online;
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string mac = nas::testing::testMac(i, 0x77);
    clients.push_back({"guest" + std::to_string(i), "pw-" + std::to_string(i), expiry, {mac}});
    online.push_back({mac, "192.168.20." + std::to_string(10 + i), "g" + std::to_string(i)});
  }
  site_.cloud().setClients(clients);
  site_.router().setOnlineDevices(online);

  auto env = site_.agentEnvironment(broker_.port());
  env["EXECUTE_INTERVAL_MIN"] = "";
  env["NAS_PORTAL_URL"] = portal.baseUrl();
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  ASSERT_TRUE(portal.waitForAnswered(kAtOnce, kWait));
  ASSERT_TRUE(nas::testing::processFigures(agent_->pid()));

  // Each byte sent has reached its request by the time resident memory
  // settles; the memory once mapped ahead for 8 claims (512 MiB) would be
  // there.
  long most = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until && most < (256L << 10)) {
    if (auto figures = nas::testing::processFigures(agent_->pid()))
      most = std::max(most, figures->residentKiB);
    // Sampling, not synchronisation: the figure is read as it comes.
    std::this_thread::sleep_for(20ms);
  }
  portal.release();
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kWait));
  std::cerr << "resident while " << kAtOnce << " portal answers claimed 64 MiB each: " << most
            << " KiB\n";
  EXPECT_LT(most, 64L << 10);
  EXPECT_TRUE(agent_->running());
}

}  // namespace
