// Chaos run: the built agent against a simulated site that suffers a seeded
// schedule of overlapping faults while its population lives (clients drop
// and add devices through change events, devices come and go, clients
// expire and are renewed). The run writes a ground-truth journal as it goes
// and then judges it with the checker (sim/chaos_check.h).
//
//   nas-chaos --seed N [--minutes N] [--journal FILE] [--reconcile MODE]
//             [--clients N] [--rss-bound-kib N] [--faults NAME,NAME...]
//   nas-chaos --check JOURNAL
//
// --faults keeps only the schedule's faults of those kinds (router_dead,
// router_lying, ...), at the times the seed gives them, to replay a finding
// with less around it.
//
// The run owns its mosquitto (it restarts it) and the agent. The agent's
// log goes to JOURNAL.agent.log. Exit status 0 when the checker finds
// nothing, 1 on any violation, 2 on a usage error or a run that could not
// be made.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/chaos_check.h"
#include "sim/chaos_journal.h"
#include "sim/chaos_schedule.h"
#include "sim/site.h"
#include "tests/support/agent_process.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/mosquitto_broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

[[noreturn]] void usage() {
  std::cerr << "usage: nas-chaos --seed N [--minutes N] [--journal FILE] [--reconcile MODE]"
               " [--clients N] [--rss-bound-kib N] [--faults NAME,NAME...]\n"
               "       nas-chaos --check JOURNAL\n";
  std::exit(2);
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') usage();
  return value;
}

// Whether the agent knows the reconcile setting: its --help names every
// setting it reads.
bool agentKnowsReconcile() {
  const std::string command =
      "'" + nas::testing::AgentProcess::defaultBinary() + "' --help 2>/dev/null";
  FILE* help = popen(command.c_str(), "r");
  if (help == nullptr) return false;
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, help)) > 0;) {
    text.append(buffer, got);
  }
  pclose(help);
  return text.find("NAS_RECONCILE") != std::string::npos;
}

std::string clientName(int c) {
  char name[32];
  std::snprintf(name, sizeof name, "chaos%04d", c);
  return name;
}

// The site's life and its faults, driven by one thread (the broker helper
// is owned by one thread).
class ChaosSite {
 public:
  ChaosSite(std::uint64_t seed, int clients, sim::ChaosJournal& journal)
      : random_(seed ^ 0x5eed5eedULL), journal_(journal), broker_() {
    site_.cloud().setAnswerObserver([this](int status, bool scriptedJson, bool asOfArrival) {
      journal_.write("sync", {{"ok", status == 200 && scriptedJson}, {"stale", asOfArrival}});
    });
    site_.router().setSessionObserver(
        [this](const sim::AuthSession& session, sim::FakeRouter::SessionChange change) {
          using Change = sim::FakeRouter::SessionChange;
          const char* what = change == Change::kAdded      ? "added"
                             : change == Change::kKicked   ? "kicked"
                             : change == Change::kReplaced ? "replaced"
                                                           : "kick_ignored";
          journal_.write("session", {{"mac", session.mac}, {"id", session.id}, {"change", what}});
        });
    populate(clients);
  }

  sim::Site& site() { return site_; }
  nas::testing::MosquittoBroker& broker() { return broker_; }
  std::string topic() const { return "orv_nas_events/" + site_.options().identifier; }

  void linkUp() {
    if (!linkUp_) journal_.write("link", {{"up", true}});
    linkUp_ = true;
    awaitingSubscription_ = false;
  }

  // One step of the site's life at `now` (ms into the run).
  void tick(std::int64_t now) {
    if (awaitingSubscription_ && brokerDowns_ == 0 && broker_.waitForSubscription(topic(), 0ms)) {
      linkUp();
    }
    if (now >= nextToggle_) {
      toggleDevice();
      nextToggle_ = now + random_.between(4000, 10000);
    }
    if (now >= nextEvent_) {
      changeEvent();
      nextEvent_ = now + random_.between(8000, 20000);
    }
    expireAndRenew(now);
    raceIfDue();
  }

  void startFault(const sim::Fault& fault) {
    journal_.write("fault", {{"name", sim::faultName(fault.kind)}, {"on", true}});
    using K = sim::FaultKind;
    switch (fault.kind) {
      case K::kRouterDead:
        site_.router().setNeverAnswer(++routerDead_ > 0);
        break;
      case K::kRouterSlow:
        routerDelays_.insert(fault.strength);
        applyRouterDelay();
        break;
      case K::kRouterLying:
        site_.router().setKicksIgnored(++routerLying_ > 0);
        break;
      case K::kRouterKeysExpire:
        site_.router().expireSession();
        break;
      case K::kPortalDead:
        site_.portal().setNeverAnswer(++portalDead_ > 0);
        break;
      case K::kPortalSlow:
        portalDelays_.insert(fault.strength);
        applyPortalDelay();
        break;
      case K::kBrokerRestart:
        brokerDown();
        break;
      case K::kCloudFailing:
        ++cloudFailing_;
        serveCloud();
        break;
      case K::kCloudSlow:
        cloudDelays_.insert(fault.strength);
        applyCloudDelay();
        break;
      case K::kCloudOmitsClient:
        omitClient(fault.target);
        break;
      case K::kEventWhileLinkDown:
        brokerDown();
        changeEvent();
        break;
      case K::kEventRacingSync:
        raceSync(fault);
        break;
    }
    if (fault.length == 0ms) endFault(fault);
  }

  void endFault(const sim::Fault& fault) {
    using K = sim::FaultKind;
    switch (fault.kind) {
      case K::kRouterDead:
        site_.router().setNeverAnswer(--routerDead_ > 0);
        break;
      case K::kRouterSlow:
        routerDelays_.erase(routerDelays_.find(fault.strength));
        applyRouterDelay();
        break;
      case K::kRouterLying:
        site_.router().setKicksIgnored(--routerLying_ > 0);
        break;
      case K::kRouterKeysExpire:
        break;
      case K::kPortalDead:
        site_.portal().setNeverAnswer(--portalDead_ > 0);
        break;
      case K::kPortalSlow:
        portalDelays_.erase(portalDelays_.find(fault.strength));
        applyPortalDelay();
        break;
      case K::kBrokerRestart:
      case K::kEventWhileLinkDown:
        brokerUp();
        break;
      case K::kCloudFailing:
        --cloudFailing_;
        serveCloud();
        break;
      case K::kCloudSlow:
        cloudDelays_.erase(cloudDelays_.find(fault.strength));
        applyCloudDelay();
        break;
      case K::kCloudOmitsClient:
        restoreClient(fault.target);
        break;
      case K::kEventRacingSync:
        if (--racing_ == 0) site_.cloud().setAnswerAsOfArrival(false);
        raceDelays_.erase(raceDelays_.find(fault.strength));
        applyCloudDelay();
        break;
    }
    journal_.write("fault", {{"name", sim::faultName(fault.kind)}, {"on", false}});
  }

 private:
  struct Client {
    sim::CloudClient cloud;
    std::optional<Clock::time_point> expiresAt;  // a short expiry, or none
    std::optional<Clock::time_point> renewAt;
    bool omitted = false;
  };
  struct Device {
    std::string ip;
    bool online = false;
  };

  bool authorised(const Client& client) const {
    return !client.omitted && !(client.expiresAt && Clock::now() >= *client.expiresAt);
  }

  void populate(int count) {
    std::vector<sim::LanDevice> lan;
    int next = 0;
    for (int c = 1; c <= count; ++c) {
      Client client;
      client.cloud.name = clientName(c);
      client.cloud.password = "pw-" + client.cloud.name;
      // Every fourth client expires a few minutes into the run.
      if (c % 4 == 0) {
        const auto in = std::chrono::seconds(random_.between(120, 300));
        client.expiresAt = Clock::now() + in;
        client.cloud.expiredAt = sim::expiryText(in);
      } else {
        client.cloud.expiredAt = sim::expiryText(24h * 30);
      }
      const int devices = 1 + static_cast<int>(random_.between(0, 2));
      for (int d = 0; d < devices; ++d) {
        const std::string mac = nas::testing::testMac(c * 16 + d, 0x5a);
        client.cloud.macs.push_back(mac);
        devices_[mac] = {
            "10.30." + std::to_string(next / 250) + "." + std::to_string(2 + next % 250), false};
        ++next;
      }
      site_.portal().addAccount(client.cloud.name, client.cloud.password);
      for (const auto& mac : client.cloud.macs) {
        journal_.write(
            "auth",
            {{"mac", mac}, {"client", client.cloud.name}, {"on", true}, {"cause", "start"}});
        if (random_.chance(75)) {
          devices_[mac].online = true;
          lan.push_back({mac, devices_[mac].ip, ""});
          journal_.write("device", {{"mac", mac}, {"online", true}, {"ip", devices_[mac].ip}});
        }
      }
      clients_.push_back(std::move(client));
    }
    // Devices the cloud does not know, three of them authenticated by
    // someone else: the agent must leave their sessions alone. The fourth's
    // user is named with every client device's MAC, so that the router's
    // search for any of them finds the stranger's session too.
    for (int u = 0; u < 4; ++u) {
      const std::string mac = nas::testing::testMac(0xf00 + u, 0x5b);
      const std::string ip = "10.31.0." + std::to_string(2 + u);
      lan.push_back({mac, ip, "staff"});
      journal_.write("device", {{"mac", mac}, {"online", true}, {"ip", ip}});
    }
    site_.router().setOnlineDevices(lan);
    std::string everyClientMac;
    for (const auto& client : clients_)
      for (const auto& mac : client.cloud.macs)
        everyClientMac += (everyClientMac.empty() ? "" : " ") + mac;
    for (int u : {0, 1, 3}) {
      const std::string mac = nas::testing::testMac(0xf00 + u, 0x5b);
      const std::string user = u == 3 ? everyClientMac : "staff" + std::to_string(u);
      site_.router().addSession({0, mac, user, "10.31.0." + std::to_string(2 + u)});
    }
    nextToggle_ = 20000;
    nextEvent_ = 25000;
    serveCloud();
  }

  // The list as the cloud serves it: omitted clients left out, and while it
  // is failing a gateway's error page instead.
  void serveCloud() {
    std::vector<sim::CloudClient> served;
    for (const auto& client : clients_) {
      if (!client.omitted) served.push_back(client.cloud);
    }
    site_.cloud().setClients(std::move(served));
    if (cloudFailing_ > 0) {
      site_.cloud().setHttpStatus(503);
      site_.cloud().setRawBody("<html><body>503 Service Unavailable</body></html>");
    } else {
      site_.cloud().setHttpStatus(200);
    }
  }

  void applyRouterDelay() {
    site_.router().setDelay(
        "*", std::chrono::milliseconds(routerDelays_.empty() ? 0 : *routerDelays_.rbegin()));
  }
  void applyPortalDelay() {
    site_.portal().setDelay(
        std::chrono::milliseconds(portalDelays_.empty() ? 0 : *portalDelays_.rbegin()));
  }
  void applyCloudDelay() {
    std::int64_t delay = cloudDelays_.empty() ? 0 : *cloudDelays_.rbegin();
    if (!raceDelays_.empty()) delay = std::max(delay, *raceDelays_.rbegin());
    site_.cloud().setDelay(std::chrono::milliseconds(delay));
  }

  void brokerDown() {
    if (brokerDowns_++ > 0) return;
    if (linkUp_) journal_.write("link", {{"up", false}});
    linkUp_ = false;
    broker_.stop();
  }
  void brokerUp() {
    if (brokerDowns_ == 0 || --brokerDowns_ > 0) return;
    broker_.restart();
    awaitingSubscription_ = true;
  }

  // A sync whose answer is slow and carries the list as it was when asked,
  // and an event sent while it is on its way. The agent syncs after each
  // reconnection, so the broker is bounced to bring one about.
  void raceSync(const sim::Fault& fault) {
    ++racing_;
    site_.cloud().setAnswerAsOfArrival(true);
    raceDelays_.insert(fault.strength);
    applyCloudDelay();
    raceFrom_ = site_.cloud().requestCount();
    raceUntil_ = Clock::now() + std::chrono::milliseconds(fault.length);
    if (brokerDowns_ == 0) {
      brokerDown();
      brokerUp();
    }
  }

  // The racing event goes out once the sync's request has arrived.
  void raceIfDue() {
    if (!raceUntil_) return;
    if (Clock::now() >= *raceUntil_) {
      raceUntil_.reset();
    } else if (site_.cloud().requestCount() > raceFrom_) {
      raceUntil_.reset();
      changeEvent();
    }
  }

  void setOnline(const std::string& mac, bool online) {
    Device& device = devices_[mac];
    if (device.online == online) return;
    device.online = online;
    sim::FakeRouter& router = site_.router();
    if (online) {
      router.addOnlineDevice({mac, device.ip, ""});
      journal_.write("device", {{"mac", mac}, {"online", true}, {"ip", device.ip}});
      return;
    }
    std::vector<sim::LanDevice> lan = router.onlineDevices();
    std::erase_if(lan, [&](const sim::LanDevice& d) { return d.mac == mac; });
    router.setOnlineDevices(std::move(lan));
    for (const auto& session : router.sessions()) {
      if (session.mac == mac) {
        journal_.write("session", {{"mac", mac}, {"id", session.id}, {"change", "ended"}});
      }
    }
    router.endSessionsFor(mac);
    journal_.write("device", {{"mac", mac}, {"online", false}});
  }

  void toggleDevice() {
    std::vector<std::string> online, away;
    for (const auto& [mac, device] : devices_) (device.online ? online : away).push_back(mac);
    if (online.empty() && away.empty()) return;
    // Most stay on the LAN, so that checks have devices to authenticate.
    bool leave = random_.chance(50);
    if (online.size() * 2 < devices_.size()) leave = false;
    if (online.size() * 4 > devices_.size() * 3) leave = true;
    if (online.empty()) leave = false;
    if (away.empty()) leave = true;
    const auto& pool = leave ? online : away;
    setOnline(pool[static_cast<std::size_t>(
                  random_.between(0, static_cast<std::int64_t>(pool.size()) - 1))],
              !leave);
  }

  // The cloud's word on `macs` of the client, sent as one change event when
  // the agent is subscribed; otherwise (or when the broker did not take it)
  // the agent misses it.
  void publishFor(Client& client, const std::vector<std::string>& macs, bool on) {
    const bool subscribed = linkUp_;
    for (const auto& mac : macs) {
      journal_.write("auth", {{"mac", mac},
                              {"client", client.cloud.name},
                              {"on", on},
                              {"cause", subscribed ? "event" : "missed_event"}});
    }
    if (!subscribed) return;
    nlohmann::ordered_json payload;
    payload["name"] = client.cloud.name;
    payload["mac"] = client.cloud.macs;
    payload["password"] = client.cloud.password;
    payload["expired_at"] = client.cloud.expiredAt;
    if (!broker_.publish(topic(), payload.dump())) {
      for (const auto& mac : macs) {
        journal_.write(
            "auth",
            {{"mac", mac}, {"client", client.cloud.name}, {"on", on}, {"cause", "missed_event"}});
      }
    }
  }

  // A client drops a device (one with a session when there is one) or adds
  // one (a device it dropped earlier, or a new one joining the LAN).
  void changeEvent() {
    std::vector<std::size_t> eligible;
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      if (authorised(clients_[c])) eligible.push_back(c);
    }
    if (eligible.empty()) return;
    dropNext_ = !dropNext_;
    if (dropNext_) {
      std::vector<std::pair<std::size_t, std::size_t>> withSession, any;
      for (std::size_t c : eligible) {
        for (std::size_t m = 0; m < clients_[c].cloud.macs.size(); ++m) {
          any.emplace_back(c, m);
          if (site_.router().hasSessionFor(clients_[c].cloud.macs[m]))
            withSession.emplace_back(c, m);
        }
      }
      const auto& pool = withSession.empty() ? any : withSession;
      if (pool.empty()) return;
      const auto [c, m] = pool[static_cast<std::size_t>(
          random_.between(0, static_cast<std::int64_t>(pool.size()) - 1))];
      Client& client = clients_[c];
      const std::string mac = client.cloud.macs[m];
      client.cloud.macs.erase(client.cloud.macs.begin() + static_cast<std::ptrdiff_t>(m));
      dropped_[mac] = c;
      serveCloud();
      publishFor(client, {mac}, false);
      return;
    }
    std::size_t c;
    std::string mac;
    if (!dropped_.empty() && random_.chance(70)) {
      auto it = std::next(dropped_.begin(),
                          random_.between(0, static_cast<std::int64_t>(dropped_.size()) - 1));
      c = it->second;
      mac = it->first;
      if (!authorised(clients_[c])) return;
      dropped_.erase(it);
    } else {
      c = eligible[static_cast<std::size_t>(
          random_.between(0, static_cast<std::int64_t>(eligible.size()) - 1))];
      mac = nas::testing::testMac(++newDevices_, 0x5c);
      devices_[mac] = {"10.32.0." + std::to_string(2 + newDevices_ % 250), false};
      setOnline(mac, true);
    }
    Client& client = clients_[c];
    if (client.cloud.macs.size() >= 4) return;
    client.cloud.macs.push_back(mac);
    serveCloud();
    publishFor(client, {mac}, true);
  }

  void expireAndRenew(std::int64_t) {
    const auto now = Clock::now();
    for (auto& client : clients_) {
      if (client.expiresAt && !client.renewAt && now >= *client.expiresAt) {
        if (!client.omitted) {
          for (const auto& mac : client.cloud.macs) {
            journal_.write(
                "auth",
                {{"mac", mac}, {"client", client.cloud.name}, {"on", false}, {"cause", "expiry"}});
          }
        }
        client.renewAt = now + std::chrono::seconds(random_.between(30, 120));
      } else if (client.renewAt && now >= *client.renewAt) {
        // Renewed: a few minutes more, or a month; the cloud says so by event.
        const bool shortAgain = random_.chance(50);
        const auto in = shortAgain ? std::chrono::seconds(random_.between(120, 300))
                                   : std::chrono::seconds(24h * 30);
        client.expiresAt = shortAgain ? std::optional(now + in) : std::nullopt;
        client.renewAt.reset();
        client.cloud.expiredAt = sim::expiryText(in);
        serveCloud();
        if (!client.omitted) publishFor(client, client.cloud.macs, true);
      }
    }
  }

  void omitClient(std::uint32_t target) {
    for (std::size_t n = 0; n < clients_.size(); ++n) {
      Client& client = clients_[(target + n) % clients_.size()];
      if (!authorised(client) || client.expiresAt) continue;
      client.omitted = true;
      omitted_[target] = &client - clients_.data();
      serveCloud();
      for (const auto& mac : client.cloud.macs) {
        journal_.write(
            "auth",
            {{"mac", mac}, {"client", client.cloud.name}, {"on", false}, {"cause", "list"}});
      }
      return;
    }
  }

  void restoreClient(std::uint32_t target) {
    auto found = omitted_.find(target);
    if (found == omitted_.end()) return;
    Client& client = clients_[found->second];
    omitted_.erase(found);
    client.omitted = false;
    serveCloud();
    for (const auto& mac : client.cloud.macs) {
      journal_.write(
          "auth", {{"mac", mac}, {"client", client.cloud.name}, {"on", true}, {"cause", "list"}});
    }
  }

  sim::ChaosRandom random_;
  sim::ChaosJournal& journal_;
  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::vector<Client> clients_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::size_t> dropped_;    // MAC -> client index
  std::map<std::uint32_t, std::size_t> omitted_;  // fault target -> client index
  int newDevices_ = 0;
  bool dropNext_ = false;
  std::int64_t nextToggle_ = 0;
  std::int64_t nextEvent_ = 0;
  bool linkUp_ = false;
  bool awaitingSubscription_ = true;
  int brokerDowns_ = 0;
  int routerDead_ = 0, routerLying_ = 0, portalDead_ = 0, cloudFailing_ = 0;
  std::multiset<std::int64_t> routerDelays_, portalDelays_, cloudDelays_, raceDelays_;
  int racing_ = 0;
  std::size_t raceFrom_ = 0;
  std::optional<Clock::time_point> raceUntil_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> seed;
  int minutes = 10;
  int clients = 16;
  std::string journalPath = "chaos-journal.jsonl";
  std::string reconcile = "off";
  std::int64_t rssBoundKiB = 0;
  std::optional<std::set<sim::FaultKind>> onlyKinds;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (flag == "--check") return sim::checkChaosJournalFile(value, "nas-chaos");
    if (flag == "--seed") {
      seed = number(value);
    } else if (flag == "--minutes") {
      minutes = static_cast<int>(std::clamp<std::uint64_t>(number(value), 2, 24 * 60));
    } else if (flag == "--journal") {
      journalPath = value;
    } else if (flag == "--reconcile") {
      reconcile = value;
    } else if (flag == "--clients") {
      clients = static_cast<int>(std::clamp<std::uint64_t>(number(value), 1, 1000));
    } else if (flag == "--faults") {
      onlyKinds.emplace();
      std::string names = value;
      for (std::size_t from = 0; from <= names.size();) {
        const std::size_t comma = std::min(names.find(',', from), names.size());
        const auto kind = sim::faultFromName(names.substr(from, comma - from));
        if (!kind) usage();
        onlyKinds->insert(*kind);
        from = comma + 1;
      }
    } else if (flag == "--rss-bound-kib") {
      rssBoundKiB = static_cast<std::int64_t>(number(value));
    } else {
      usage();
    }
  }
  if (!seed) usage();
  // The agent's memory at this population is a few tens of MiB; the bound
  // leaves room for its pools and allocator arenas, not for a leak.
  if (rssBoundKiB == 0) rssBoundKiB = 64 * 1024 + clients * 64;

  sim::ScheduleOptions scheduleOptions;
  scheduleOptions.minutes = std::chrono::minutes(minutes);
  std::vector<sim::Fault> faults = sim::chaosSchedule(*seed, scheduleOptions);
  if (onlyKinds) {
    std::erase_if(faults, [&](const sim::Fault& f) { return onlyKinds->count(f.kind) == 0; });
  }
  const bool known = agentKnowsReconcile();
  std::cout << "chaos: seed " << *seed << ", " << minutes << " minutes, " << faults.size()
            << " faults, NAS_RECONCILE=" << reconcile
            << (known ? "" : " (the agent does not know the setting)") << std::endl;

  try {
    sim::ChaosJournal journal(journalPath);
    journal.write("start", {{"seed", *seed},
                            {"minutes", minutes},
                            {"check_interval_ms", 60000},
                            {"grace_ms", 30000},
                            {"rss_bound_kib", rssBoundKiB},
                            {"reconcile", reconcile},
                            {"reconcile_known", known}});
    ChaosSite chaos(*seed, clients, journal);
    auto env = chaos.site().agentEnvironment(chaos.broker().port());
    env["EXECUTE_INTERVAL_MIN"] = "1";
    env["NAS_RECONCILE"] = reconcile;
    auto agent = std::make_unique<nas::testing::AgentProcess>(env);
    if (chaos.broker().waitForSubscription(chaos.topic(), 60s)) chaos.linkUp();

    // Faults start and end in time order.
    struct Edge {
      std::int64_t at;
      bool start;
      std::size_t fault;
    };
    std::vector<Edge> edges;
    for (std::size_t f = 0; f < faults.size(); ++f) {
      edges.push_back({faults[f].start.count(), true, f});
      if (faults[f].length > 0ms)
        edges.push_back({(faults[f].start + faults[f].length).count(), false, f});
    }
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& a, const Edge& b) { return a.at < b.at; });

    const std::int64_t runMs = static_cast<std::int64_t>(minutes) * 60000;
    std::size_t nextEdge = 0;
    std::size_t linesSeen = 0;
    // Written as the run goes, so that a long run can be followed.
    std::ofstream agentLog(journalPath + ".agent.log", std::ios::trunc);
    std::int64_t nextSample = 0;
    bool agentEnded = false;
    while (journal.elapsedMs() < runMs) {
      const std::int64_t now = journal.elapsedMs();
      while (nextEdge < edges.size() && edges[nextEdge].at <= now) {
        const Edge& edge = edges[nextEdge++];
        if (edge.start) {
          chaos.startFault(faults[edge.fault]);
        } else {
          chaos.endFault(faults[edge.fault]);
        }
      }
      chaos.tick(now);
      if (!agentEnded && now >= nextSample) {
        nextSample = now + 2000;
        if (auto status = agent->waitForExit(0ms)) {
          agentEnded = true;
          journal.write("agent_exit", {{"status", "exit status " + std::to_string(*status)}});
        } else if (auto figures = nas::testing::processFigures(agent->pid())) {
          journal.write("rss", {{"kib", figures->residentKiB}, {"threads", figures->threads}});
        }
        const auto lines = agent->lines();
        for (; linesSeen < lines.size(); ++linesSeen) {
          agentLog << lines[linesSeen] << "\n";
          // The brake's plain line (no log prefix): the agent holds drops it
          // does not trust.
          if (!nas::testing::logMessage(lines[linesSeen]) &&
              lines[linesSeen].find("held") != std::string::npos) {
            journal.write("brake", {{"text", lines[linesSeen]}});
          }
        }
        agentLog.flush();
      }
      std::this_thread::sleep_for(100ms);
    }
    journal.write("end");
    const auto lines = agent->lines();
    for (; linesSeen < lines.size(); ++linesSeen) agentLog << lines[linesSeen] << "\n";
    agent.reset();
  } catch (const std::exception& error) {
    std::cerr << "nas-chaos: " << error.what() << "\n";
    return 2;
  }
  return sim::checkChaosJournalFile(journalPath, "nas-chaos");
}
