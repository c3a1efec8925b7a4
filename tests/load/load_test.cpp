// The built agent under load, end to end: a table of many devices, a burst
// of change events through a real mosquitto while checks run every minute,
// then the table observed through the peers. Nothing may be lost: every
// event is handled, its kicks made, and at the end the table holds exactly
// the devices the events leave, with the names and passwords they gave.
//
// The table is read back through the portal: once the events are done the
// router forgets every session, so the next check sends a portal request
// for every device in the table (all are online with an address).
//
// Scale: NAS_LOAD_DEVICES (default 10,000) and NAS_LOAD_EVENTS (default
// 1,000); `make load` runs 100,000 and 10,000.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every client password carries it, so one search covers them all.
const std::string kPasswordMark = "load-secret-";

int scaleFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(1, std::atoi(text));
}

std::string macOf(int index) {
  char text[32];
  std::snprintf(text, sizeof text, "02:%02x:%02x:%02x:%02x:%02x", (index >> 24) & 0xff,
                (index >> 16) & 0xff, (index >> 8) & 0xff, index & 0xff, 0x10);
  return text;
}

std::string ipOf(int index) {
  return "100." + std::to_string(64 + ((index >> 16) & 0x3f)) + "." +
         std::to_string((index >> 8) & 0xff) + "." + std::to_string(index & 0xff);
}

std::string clientName(int client) {
  char text[32];
  std::snprintf(text, sizeof text, "user-%06d", client);
  return text;
}

struct Entry {
  std::string name;
  std::string password;
};

// What the table must hold: the agent's rules for an event, applied in order.
class TableModel {
 public:
  void store(const std::string& mac, const std::string& name, const std::string& password) {
    table_[mac] = {name, password};
  }

  std::vector<std::string> macsOf(const std::string& name) const {
    std::vector<std::string> macs;
    for (const auto& [mac, entry] : table_)
      if (entry.name == name) macs.push_back(mac);
    return macs;
  }

  // Returns the number of kicks the event makes.
  std::size_t apply(const std::string& name, const std::vector<std::string>& listed,
                    const std::string* password) {
    std::size_t kicks = 0;
    for (const auto& mac : macsOf(name)) {
      if (std::find(listed.begin(), listed.end(), mac) == listed.end()) {
        table_.erase(mac);
        ++kicks;
      }
    }
    if (password)
      for (const auto& mac : listed) table_[mac] = {name, *password};
    return kicks;
  }

  const std::map<std::string, Entry>& table() const { return table_; }

 private:
  std::map<std::string, Entry> table_;
};

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
  return out + "]";
}

TEST(LoadTest, BurstOfEventsWhileChecksRunLosesNothing) {
  const int devices = scaleFromEnvironment("NAS_LOAD_DEVICES", 10000) / 2 * 2;
  const int events = scaleFromEnvironment("NAS_LOAD_EVENTS", 1000);
  const int clients = devices / 2;
  ASSERT_LE(events, clients) << "events need distinct clients";
  std::cout << "load: " << devices << " devices, " << events << " events" << std::endl;

  sim::SiteOptions options;
  options.peer.threads = 32;
  sim::Site site(options);
  site.portal().linkRouter(nullptr);  // the router learns nothing from the portal
  const std::string expiry = sim::expiryText(24h * 30);

  TableModel model;
  std::vector<sim::CloudClient> list;
  std::vector<sim::LanDevice> online;
  std::vector<sim::AuthSession> sessions;
  for (int c = 0; c < clients; ++c) {
    const std::string password = kPasswordMark + std::to_string(c);
    list.push_back({clientName(c), password, expiry, {macOf(2 * c), macOf(2 * c + 1)}});
    for (int k = 0; k < 2; ++k) {
      const int index = 2 * c + k;
      model.store(macOf(index), clientName(c), password);
      online.push_back({macOf(index), ipOf(index), ""});
      // Authenticated already: the checks during the burst send no portal
      // request for the devices of the list.
      sessions.push_back({0, macOf(index), clientName(c), ipOf(index)});
    }
  }

  // The burst: four kinds of event in turn, the last tenth for clients
  // already changed once (order matters there).
  std::vector<std::string> payloads;
  std::size_t expectedKicks = 0;
  const int firstRound = events - events / 10;
  std::vector<int> targets;
  for (int j = 0; j < events; ++j)
    targets.push_back(j < firstRound ? static_cast<int>((static_cast<long>(j) * 7919) % clients)
                                     : targets[j - firstRound]);
  for (int j = 0; j < events; ++j) {
    const std::string name = clientName(targets[j]);
    const std::vector<std::string> current = model.macsOf(name);
    const std::string fresh = macOf(devices + j);
    const std::string password = kPasswordMark + "e" + std::to_string(j);
    std::vector<std::string> listed;
    bool withExpiry = false;
    switch (j % 4) {
      case 0:  // keep one, add one
        if (!current.empty()) listed.push_back(current.front());
        listed.push_back(fresh);
        withExpiry = true;
        break;
      case 1:  // remove all
        break;
      case 2:  // keep all, add one
        listed = current;
        listed.push_back(fresh);
        withExpiry = true;
        break;
      case 3:  // keep one, store nothing
        if (!current.empty()) listed.push_back(current.front());
        break;
    }
    if (withExpiry) online.push_back({fresh, ipOf(devices + j), ""});
    expectedKicks += model.apply(name, listed, withExpiry ? &password : nullptr);
    std::string payload = R"({"name":")" + name + R"(","mac":)" + jsonList(listed);
    if (withExpiry)
      payload += R"(,"password":")" + password + R"(","expired_at":")" + expiry + "\"";
    payloads.push_back(payload + "}");
  }
  site.cloud().setClients(list);
  site.router().setOnlineDevices(online);
  site.router().setSessions(sessions);

  // No limit on the messages the broker queues for a client: its default
  // (1000) would drop part of the burst before the agent saw it.
  nas::testing::MosquittoBroker broker(
      nas::testing::BrokerOptions{.quiet = true, .maxInflightMessages = 20});
  auto env = site.agentEnvironment(broker.port());
  env["EXECUTE_INTERVAL_MIN"] = "1";
  nas::testing::AgentProcess agent(env);
  const auto started = Clock::now();
  ASSERT_TRUE(agent.waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), 600s))
      << nas::testing::dumpLines(agent.lines());
  ASSERT_TRUE(broker.waitForSubscription("orv_nas_events/" + site.options().identifier, 60s));
  std::cout << "load: started in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s" << std::endl;
  // Later syncs (at minutes 0 and 30) must not undo the events: an answer
  // without a code leaves the table as it is.
  site.cloud().setRawBody("{}");

  // One publisher for the whole burst, one message a line, in order, QoS 1.
  nas::testing::TempDir dir("nas-load-");
  {
    std::ofstream out(dir.file("events"));
    for (const auto& payload : payloads) out << payload << "\n";
  }
  const auto burst = Clock::now();
  nas::testing::ChildProcess publisher(
      {"/bin/sh", "-c",
       "exec /usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
           " -V mqttv311 -q 1 -t orv_nas_events/" + site.options().identifier + " -l < " +
           dir.file("events")},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(publisher.waitForExit(300s), 0);

  // Every event handled, every kick made.
  const auto deadline = Clock::now() + 900s;
  std::size_t handled = 0, kicks = 0;
  while (Clock::now() < deadline) {
    const auto lines = agent.lines();
    handled = nas::testing::countStartingWith(lines, "[mqtt][200]received msg: ");
    kicks = nas::testing::countStartingWith(lines, "[local][200]Kick User: ");
    if (handled >= payloads.size() && kicks >= expectedKicks) break;
    std::this_thread::sleep_for(1s);  // polling a growing log
  }
  EXPECT_EQ(handled, payloads.size());
  EXPECT_EQ(kicks, expectedKicks);
  std::cout << "load: " << handled << " of " << payloads.size() << " events handled, " << kicks
            << " kicks, in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - burst).count()
            << " s" << std::endl;
  ASSERT_EQ(handled, payloads.size());

  // Read the table back: no sessions at the router, so the next check asks
  // the portal for every device the table holds.
  const std::size_t portalBefore = site.portal().requestCount();
  site.router().setSessions({});
  const auto& expected = model.table();
  ASSERT_TRUE(site.portal().waitForRequests(portalBefore + expected.size(), 900s));
  std::map<std::string, Entry> seen;
  std::set<std::string> strays;
  const auto readBackDeadline = Clock::now() + 600s;
  while (true) {
    const auto requests = site.portal().requests();
    for (std::size_t i = portalBefore; i < requests.size(); ++i) {
      const std::string mac = requests[i].param("usrmac");
      if (expected.count(mac) == 0) strays.insert(mac);
      seen[mac] = {requests[i].param("usrname"), requests[i].param("passwd")};
    }
    if (seen.size() >= expected.size() || Clock::now() >= readBackDeadline) break;
    std::this_thread::sleep_for(1s);  // polling a growing record
  }
  EXPECT_TRUE(strays.empty()) << strays.size() << " devices the table should not hold, e.g. "
                              << (strays.empty() ? "" : *strays.begin());
  std::size_t missing = 0, wrong = 0;
  for (const auto& [mac, entry] : expected) {
    auto found = seen.find(mac);
    if (found == seen.end()) {
      ++missing;
    } else if (found->second.name != entry.name || found->second.password != entry.password) {
      ++wrong;
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(wrong, 0u);
  std::cout << "load: table read back: " << expected.size() << " devices expected, " << seen.size()
            << " seen, " << missing << " missing, " << wrong << " wrong, " << strays.size()
            << " strays" << std::endl;

  const auto lines = agent.lines();
  EXPECT_EQ(nas::testing::countEntries(lines, "[local][200]Sync Mac To DB"), 1u);
  EXPECT_GE(nas::testing::countEntries(lines, "[local][200]Complete Check Auth Status"), 2u);
  EXPECT_TRUE(agent.running());
  nas::testing::expectNoSecretsLogged(agent, site, {{"client password", kPasswordMark}});
}

}  // namespace
