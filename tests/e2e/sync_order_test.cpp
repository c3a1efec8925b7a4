// The client-list sync against events and checks that run while it is under
// way, end to end: the built agent, the simulated cloud, router and portal
// over HTTPS, and a real mosquitto. The sync here is the catch-up sync that
// a broker restart brings, its answer held or delayed by the cloud.
//
//  - the newer word wins: an event handled while the sync's answer is on
//    its way kicks the device its client no longer lists (the table still
//    holds it), and the sync's older list neither stores that device again
//    (no later portal request lets it back in) nor drops the device the
//    event added;
//  - a check started while a large list is being refilled sees the whole
//    old table or the whole new one: its portal requests are all of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/agentctl.h"
#include "tests/support/eventually.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 20s;
// Checks run at second 0 of every minute (EXECUTE_INTERVAL_MIN=1).
constexpr auto kNextCheck = 75s;

const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kA3 = "02:00:00:00:00:a3";
const std::string kB1 = "02:00:00:00:00:b1";
const std::string kAlicePassword = "alice-pw-5133";
const std::string kAliceNewPassword = "alice-pw-7720";
const std::string kBobPassword = "bob-pw-2891";

std::string mac(unsigned prefix, std::size_t i) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:00:00:%02zx:%02zx:%02zx", prefix, (i >> 16) & 0xff,
                (i >> 8) & 0xff, i & 0xff);
  return text;
}

class SyncOrderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!agent_) return;
    nas::testing::expectNoSecretsLogged(*agent_, site_,
                                        {{"client password", kAlicePassword},
                                         {"client password", kAliceNewPassword},
                                         {"client password", kBobPassword}});
    if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  void start() {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "1";
    env["NAS_CONTROL_SOCKET"] = socket_;
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
    ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));
  }

  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  // The MACs the agent's table holds, as nas-agentctl lists them.
  std::vector<std::string> tableMacs() {
    const nas::testing::CapturedRun run = nas::testing::agentctlAt(socket_, {"--json", "devices"});
    const json answer = json::parse(run.out, nullptr, false);
    std::vector<std::string> macs;
    if (!answer.is_object()) return {"(no answer: " + run.err + ")"};
    for (const auto& device : answer.at("devices")) macs.push_back(device.at("mac"));
    return macs;
  }

  // The MACs of the portal requests from the `from`th on.
  std::vector<std::string> portalMacsSince(std::size_t from) const {
    std::vector<std::string> macs;
    const auto requests = site_.portal().requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      macs.push_back(requests[i].param("usrmac"));
    return macs;
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  nas::testing::TempDir dir_{"nas-sync-order-"};
  const std::string socket_ = dir_.file("control.sock");
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(SyncOrderTest, EventsWhileTheSyncsAnswerIsHeldAreNotUndoneByIt) {
  const std::string expiry = sim::expiryText(24h);
  site_.cloud().setClients(
      {{"alice", kAlicePassword, expiry, {kA1, kA2}}, {"bob", kBobPassword, expiry, {kB1}}});
  site_.router().setOnlineDevices({{kA1, "192.168.10.21", "alice-phone"},
                                   {kA2, "192.168.10.22", "alice-tablet"},
                                   {kA3, "192.168.10.23", "alice-laptop"},
                                   {kB1, "192.168.10.31", "bob-phone"}});
  start();
  // The start-up check authenticated the three listed devices.
  EXPECT_TRUE(site_.router().hasSessionFor(kA2));

  // The catch-up sync's request is held: its list is the one made before
  // the event below (alice with A1 and A2).
  site_.cloud().setNeverAnswer(true);
  const std::size_t before = agent_->lines().size();
  broker_.restart();
  ASSERT_TRUE(site_.cloud().waitForHeld(1, kWait));
  ASSERT_TRUE(broker_.waitForLog("Received SUBSCRIBE from " + site_.options().identifier, kWait));

  // Meanwhile alice's event drops A2 and adds A3: A2 is kicked, as the
  // table still holds it.
  ASSERT_TRUE(broker_.publish(topic(), R"({"name":"Alice","mac":[")" + kA1 + R"(",")" + kA3 +
                                           R"("],"password":")" + kAliceNewPassword +
                                           R"(","expired_at":")" + expiry + R"("})"));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: Alice, Mac: " + kA2), kWait, before));
  ASSERT_TRUE(nas::testing::eventually([&] { return !site_.router().hasSessionFor(kA2); }, kWait));
  const std::size_t portalAfterKick = site_.portal().requestCount();

  site_.cloud().setNeverAnswer(false);
  const auto synced = agent_->waitForLineIndex(
      nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kWait, before);
  ASSERT_TRUE(synced);
  // The older list left alice as her event did: A2 not stored again, A3
  // kept; bob as listed.
  EXPECT_EQ(tableMacs(), (std::vector<std::string>{kA1, kA3, kB1}));

  // The next check authenticates A3 and never A2.
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kNextCheck, *synced + 1));
  const std::vector<std::string> sent = portalMacsSince(portalAfterKick);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), kA2), 0);
  EXPECT_GE(std::count(sent.begin(), sent.end(), kA3), 1);
  EXPECT_FALSE(site_.router().hasSessionFor(kA2));
  EXPECT_TRUE(site_.router().hasSessionFor(kA3));
  for (const sim::PortalRequest& request : site_.portal().requests())
    if (request.param("usrmac") == kA3) {
      EXPECT_EQ(request.param("usrname"), "Alice");
    }
  EXPECT_TRUE(agent_->running());
}

// A list of 60,000 devices replaces one of 200 while a check runs (held at
// the router until the sync has its answer): the check's portal requests
// are of the whole old table or of the whole new one (the new list's online
// devices are its last ones, which a refill half done would not hold yet).
TEST_F(SyncOrderTest, ACheckDuringTheRefillOfALargeListSeesTheWholeOldOrTheWholeNewTable) {
  constexpr std::size_t kOld = 200, kNew = 60000, kNewOnline = 200;
  const std::string expiry = sim::expiryText(24h);
  std::vector<sim::CloudClient> oldClients, newClients;
  std::vector<sim::LanDevice> online;
  std::set<std::string> oldOnline, newOnline;
  for (std::size_t i = 0; i < kOld; ++i) {
    oldClients.push_back({"old-" + std::to_string(i), "pw-old", expiry, {mac(0x0a, i)}});
    online.push_back(
        {mac(0x0a, i), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), ""});
    oldOnline.insert(mac(0x0a, i));
  }
  for (std::size_t i = 0; i < kNew; i += 2) {
    newClients.push_back(
        {"new-" + std::to_string(i / 2), "pw-new", expiry, {mac(0x0b, i), mac(0x0b, i + 1)}});
  }
  for (std::size_t i = kNew - kNewOnline; i < kNew; ++i) {
    online.push_back({mac(0x0b, i), "10.2." + std::to_string(i % 200) + ".1", ""});
    newOnline.insert(mac(0x0b, i));
  }
  site_.cloud().setClients(oldClients);
  site_.cloud().setGzip(true);
  site_.router().setOnlineDevices(online);
  // The portal accepts no one: every check sends every online device.
  site_.portal().setAccounts({{"nobody", "none"}});
  start();
  ASSERT_EQ(site_.portal().requestCount(), kOld);  // the start-up check

  // The next check waits at the router until the sync has its answer.
  site_.router().setNeverAnswer("monitor_lanip/show", true);
  ASSERT_TRUE(site_.router().waitForHeld(1, kNextCheck));
  site_.cloud().setClients(newClients);
  const std::size_t portalBefore = site_.portal().requestCount();
  const std::size_t before = agent_->lines().size();
  broker_.restart();
  ASSERT_TRUE(
      agent_->waitForLine(nas::testing::logEntryIs("[ostrevan][200]Fetch Users"), kWait, before));
  site_.router().setNeverAnswer("monitor_lanip/show",
                                false);  // the check goes on: refill under way
  const auto checked = agent_->waitForLineIndex(
      nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kWait, before);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(
      agent_->waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kWait, before));

  const std::vector<std::string> sent = portalMacsSince(portalBefore);
  const std::set<std::string> sentSet(sent.begin(), sent.end());
  const bool allOld = std::all_of(sent.begin(), sent.end(),
                                  [&](const std::string& m) { return oldOnline.count(m) > 0; });
  const bool allNew = std::all_of(sent.begin(), sent.end(),
                                  [&](const std::string& m) { return newOnline.count(m) > 0; });
  // A table emptied for its refill (as the sync once did) gave a check
  // that sent nothing at all, the old devices gone and the new online ones
  // not yet stored. Now nothing can come of this check only when the swap
  // falls between its collecting and its first request, microseconds apart.
  EXPECT_FALSE(sent.empty()) << "the check found the table empty";
  EXPECT_TRUE(allOld || allNew) << sent.size() << " requests mixing the old and the new table";
  // Old: the check collected before the swap (and would have skipped what
  // the swap took away). New: it collected after it, and then the whole
  // new table.
  if (!sent.empty() && allNew) {
    EXPECT_EQ(sentSet, newOnline);
  }
  EXPECT_EQ(tableMacs().size(), kNew);
  EXPECT_TRUE(agent_->running());
}

}  // namespace
