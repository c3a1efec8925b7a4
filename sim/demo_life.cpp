/*
 * Keeps a demo roster (clients_, devices_, dropped_) and mirrors it into the site's fake router,
 * portal and cloud. populate() fills all of them and must come before start(), whose thread sleeps
 * until the nearer of two deadlines and then toggles a device, publishes an event, or both. mutex_
 * guards the roster, the random generator and the happenings; a step changes them under it, but
 * the message itself is sent with mutex_ released. publishMutex_ is taken before mutex_, and
 * stopMutex_ is held only for the stop flag. mosquittoPublisher() is a separate piece that runs
 * one child process for each message.
 */
#include "sim/demo_life.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace sim {
namespace {

constexpr std::size_t kHappeningsKept = 50;

// Only the low four bits count, so callers may pass a number that is wider than a byte.
char hexDigit(int value) { return "0123456789abcdef"[value & 0xf]; }

// Locally administered addresses (02:...), so none belongs to a real maker.
std::string demoMac(int client, int device) {
  std::string mac = "02:5a:";
  // The client number fills three bytes and only the low eight bits of each shift show: client 300
  // (0x12c), device 1 gives 02:5a:00:01:2c:01. Numbers up to 0xffffff stay distinct.
  for (int byte : {client >> 16, client >> 8, client, device}) {
    mac += hexDigit(byte >> 4);
    mac += hexDigit(byte);
    mac += ':';
  }
  mac.pop_back();
  return mac;
}

std::string demoIp(int index) {
  return "10.20." + std::to_string(index / 250) + "." + std::to_string(2 + index % 250);
}

bool onLan(const std::vector<LanDevice>& lan, const std::string& mac) {
  return std::any_of(lan.begin(), lan.end(), [&](const LanDevice& d) { return d.mac == mac; });
}

}  // namespace

// The site is held by reference and must outlive this object. The seed fixes the sequence of
// random draws.
DemoLife::DemoLife(Site& site, DemoLifeOptions options, Publisher publish, Narrator narrate)
    : site_(site),
      options_(options),
      publish_(std::move(publish)),
      narrate_(std::move(narrate)),
      random_(options.seed) {}

DemoLife::~DemoLife() {
  {
    // Setting the flag under the mutex keeps run() from missing the notice between testing the
    // flag and going to sleep.
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopChanged_.notify_all();
  // Not joinable when start() was never called.
  if (thread_.joinable()) thread_.join();
}

std::string DemoLife::topic() const { return "orv_nas_events/" + site_.options().identifier; }

void DemoLife::populate(int clientCount) {
  std::lock_guard lock(mutex_);
  std::vector<LanDevice> online;
  // Counting from 1 makes the name and the MAC agree: guest0003 owns 02:5a:00:00:03:00 and
  // 02:5a:00:00:03:01.
  for (int i = 1; i <= clientCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "guest%04d", i);
    CloudClient client{
        name, std::string("pw-") + name, expiryText(std::chrono::hours(24 * 30)), {}};
    // Every third client has a second device.
    for (int device = 0; device < (i % 3 == 0 ? 2 : 1); ++device) {
      const std::string mac = demoMac(i, device);
      client.macs.push_back(mac);
      KnownDevice known{demoIp(nextDevice_++), device == 0 ? "phone" : "laptop"};
      // Most devices are online; a few are not, to show the difference.
      if (i % 5 != 4) online.push_back({mac, known.ip, known.hostname});
      devices_[mac] = known;
    }
    site_.portal().addAccount(client.name, client.password);
    clients_.push_back(std::move(client));
  }
  // Devices on the LAN that the cloud service does not know.
  online.push_back({"02:5a:ff:ff:ff:01", demoIp(nextDevice_++), "printer"});
  // Neither this device nor the printer goes into devices_, so toggleDevice() cannot pick them.
  // This one has no IP, a case an agent must cope with.
  online.push_back({"02:5a:ff:ff:ff:02", std::nullopt, "tv"});
  // Has to run before the list is moved into the router below.
  if (!clients_.empty() && onLan(online, clients_[0].macs[0])) {
    // The first client is authenticated already: the agent leaves it alone.
    site_.router().addSession(
        {0, clients_[0].macs[0], clients_[0].name, devices_[clients_[0].macs[0]].ip});
  }
  site_.router().setOnlineDevices(std::move(online));
  site_.cloud().setClients(clients_);
}

// Call at most once: assigning over a std::thread that is still joinable terminates the process.
void DemoLife::start() {
  thread_ = std::thread([this] { run(); });
}

void DemoLife::run() {
  using Clock = std::chrono::steady_clock;
  // Takes mutex_ because random_ is shared with steps that other threads may call. The max() keeps
  // the range valid when the options are reversed: 8 and 5 give 8.
  auto gap = [this](std::chrono::seconds low, std::chrono::seconds high) {
    std::lock_guard lock(mutex_);
    std::uniform_int_distribution<long> seconds(low.count(), std::max(low, high).count());
    return std::chrono::seconds(seconds(random_));
  };
  Clock::time_point nextToggle = Clock::now() + gap(options_.toggleMin, options_.toggleMax);
  Clock::time_point nextEvent = Clock::now() + options_.firstEventAfter;
  while (true) {
    {
      // The predicate is checked again on each wake-up, so a spurious one does not end the wait
      // early; true means stop, false means a deadline has come.
      std::unique_lock lock(stopMutex_);
      if (stopChanged_.wait_until(lock, std::min(nextToggle, nextEvent),
                                  [this] { return stopping_; })) {
        return;
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= nextToggle) {
      toggleDevice();
      nextToggle = now + gap(options_.toggleMin, options_.toggleMax);
    }
    if (now >= nextEvent) {
      publishEvent();
      // Reads the clock again, since a publish may have taken seconds: the gap runs from its end,
      // not from its beginning.
      nextEvent = Clock::now() + gap(options_.eventMin, options_.eventMax);
    }
  }
}

std::string DemoLife::toggleDevice() {
  std::lock_guard lock(mutex_);
  const std::vector<LanDevice> lan = site_.router().onlineDevices();
  std::vector<std::string> online, away;
  // Iterating the map gives MAC order, so the same state and the same draw pick the same device.
  for (const auto& [mac, known] : devices_) (onLan(lan, mac) ? online : away).push_back(mac);
  if (online.empty() && away.empty()) return {};
  // Most devices stay on the LAN, so that checks have devices to
  // authenticate: below half a device joins, above two thirds one leaves.
  bool leave = std::bernoulli_distribution(0.5)(random_);
  // The later lines override the coin toss. With six known devices, 2 online forces a join, 3 or 4
  // leaves it to the coin, and 5 forces a leave.
  if (online.size() * 2 < devices_.size()) leave = false;
  if (online.size() * 3 > devices_.size() * 2) leave = true;
  if (online.empty()) leave = false;
  if (away.empty()) leave = true;
  // The pool must not be empty, as size() - 1 below would wrap round.
  const std::vector<std::string>& pool = leave ? online : away;
  const std::string mac =
      pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random_)];
  setOnline(mac, !leave);
  note(leave ? mac + " left the LAN" : mac + " joined the LAN as " + devices_[mac].ip);
  return mac;
}

void DemoLife::setOnline(const std::string& mac, bool online) {
  FakeRouter& router = site_.router();
  std::vector<LanDevice> lan = router.onlineDevices();
  if (online) {
    if (onLan(lan, mac)) return;
    // Callers enter the device in devices_ first; for an unknown MAC the operator[] would create
    // an entry without an IP.
    const KnownDevice& known = devices_[mac];
    router.addOnlineDevice({mac, known.ip, known.hostname});
    return;
  }
  std::erase_if(lan, [&](const LanDevice& d) { return d.mac == mac; });
  router.setOnlineDevices(std::move(lan));
  // A device that leaves loses its portal session. (A portal login landing
  // between these two calls would be lost too; rare, and harmless here.)
  std::vector<AuthSession> sessions = router.sessions();
  // The session list is written back only when something was removed from it.
  if (std::erase_if(sessions, [&](const AuthSession& s) { return s.mac == mac; }) > 0) {
    router.setSessions(std::move(sessions));
  }
}

std::optional<DemoEvent> DemoLife::publishEvent() {
  // Held until the message is sent, so that messages leave in the order in which the cloud's list
  // changed.
  std::lock_guard publishing(publishMutex_);
  std::optional<DemoEvent> event;
  {
    std::lock_guard lock(mutex_);
    event = dropNext_ ? dropEvent() : addEvent();
    // Falls back to the other kind when the wanted one is impossible, for instance a drop when no
    // client has a device left.
    if (!event) event = dropNext_ ? addEvent() : dropEvent();
    if (!event) return std::nullopt;
    // Follows the kind that really happened: an add made in place of a drop leaves the drop still
    // due.
    dropNext_ = event->kind != DemoEvent::Kind::kDrop;
    site_.cloud().setClients(clients_);
  }
  {
    std::lock_guard lock(mutex_);
    note(event->client + (event->kind == DemoEvent::Kind::kDrop ? " drops " : " adds ") +
         event->mac + ", publishing the change event");
  }
  // Runs without mutex_, so snapshots and toggles go on while a broker is slow. An empty publish_
  // counts as a failure, and after a failure the roster change stays and the event is not sent
  // again.
  event->published = publish_ && publish_(event->topic, event->payload);
  if (!event->published) {
    std::lock_guard lock(mutex_);
    note("the event for " + event->client + " could not be published");
  }
  return event;
}

std::optional<DemoEvent> DemoLife::dropEvent() {
  // Best: a device with a session whose client keeps another one, so that
  // the event shows both a kick and a device stored afresh.
  std::vector<std::pair<std::size_t, std::size_t>> best, withSession, listed;
  for (std::size_t c = 0; c < clients_.size(); ++c) {
    for (std::size_t m = 0; m < clients_[c].macs.size(); ++m) {
      listed.emplace_back(c, m);
      // Each device lands in every list it qualifies for, so best is a subset of withSession, and
      // that of listed; the first list that is not empty wins.
      if (!site_.router().hasSessionFor(clients_[c].macs[m])) continue;
      withSession.emplace_back(c, m);
      if (clients_[c].macs.size() > 1) best.emplace_back(c, m);
    }
  }
  const auto& candidates = !best.empty() ? best : !withSession.empty() ? withSession : listed;
  if (candidates.empty()) return std::nullopt;
  std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
  const auto [c, m] = candidates[pick(random_)];
  CloudClient& client = clients_[c];
  DemoEvent event;
  event.kind = DemoEvent::Kind::kDrop;
  event.client = client.name;
  event.mac = client.macs[m];
  client.macs.erase(client.macs.begin() + static_cast<std::ptrdiff_t>(m));
  // The device stays in devices_, and its LAN entry and session are left untouched.
  dropped_[event.mac] = client.name;
  event.topic = topic();
  // Built after the erase, so it lists what the client keeps, possibly an empty array.
  event.payload = eventPayload(client);
  return event;
}

std::optional<DemoEvent> DemoLife::addEvent() {
  CloudClient* client = nullptr;
  std::string mac;
  // A device dropped earlier comes back to its client first.
  for (auto it = dropped_.begin(); it != dropped_.end() && client == nullptr; ++it) {
    for (CloudClient& candidate : clients_) {
      if (candidate.name == it->second && candidate.macs.size() < options_.maxDevicesPerClient) {
        client = &candidate;
        mac = it->first;
        dropped_.erase(it);
        break;
      }
    }
  }
  if (client == nullptr) {
    std::vector<CloudClient*> roomy;
    for (CloudClient& candidate : clients_) {
      if (candidate.macs.size() < options_.maxDevicesPerClient) roomy.push_back(&candidate);
    }
    if (roomy.empty()) return std::nullopt;
    std::uniform_int_distribution<std::size_t> pick(0, roomy.size() - 1);
    client = roomy[pick(random_)];
    mac = newMac();
    // Must precede setOnline(), which reads the IP and hostname from here, and the next newMac(),
    // which would otherwise return the same MAC.
    devices_[mac] = KnownDevice{demoIp(nextDevice_++), "tablet"};
    // A new device shows up on the LAN with the event.
    setOnline(mac, true);
  }
  client->macs.push_back(mac);
  DemoEvent event;
  event.kind = DemoEvent::Kind::kAdd;
  event.client = client->name;
  event.mac = mac;
  event.topic = topic();
  event.payload = eventPayload(*client);
  return event;
}

std::string DemoLife::newMac() {
  // Searches from 02:5a:ee:00:01:00 upwards, far above the numbers of a small roster. Entries
  // never leave devices_, so a MAC is not used twice.
  for (int n = 1;; ++n) {
    std::string mac = demoMac(0xee0000 + n, 0);
    if (devices_.count(mac) == 0) return mac;
  }
}

std::string DemoLife::eventPayload(const CloudClient& client) const {
  // ordered_json writes the keys in the order set here. The text carries the password, so it must
  // not be passed to note().
  nlohmann::ordered_json payload;
  payload["name"] = client.name;
  payload["mac"] = client.macs;
  payload["password"] = client.password;
  payload["expired_at"] = client.expiredAt;
  return payload.dump();
}

void DemoLife::note(const std::string& text) {
  happenings_.push_back({std::chrono::system_clock::now(), text});
  while (happenings_.size() > kHappeningsKept) happenings_.pop_front();
  // Called with mutex_ held: a narrator that calls back into clients() or happenings() would
  // deadlock.
  if (narrate_) narrate_(text);
}

std::vector<CloudClient> DemoLife::clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

std::vector<Happening> DemoLife::happenings() const {
  std::lock_guard lock(mutex_);
  return {happenings_.begin(), happenings_.end()};
}

DemoLife::Publisher mosquittoPublisher(int port, std::chrono::seconds limit) {
  return [port, limit](const std::string& topic, const std::string& payload) {
    // The payload goes into the pipe before the child starts: it fits the
    // pipe's buffer, and a child that dies early cannot raise SIGPIPE here.
    if (payload.size() > 60000) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const bool written =
        write(fds[1], payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
    // Closing the write end lets the child see end of input after the payload; mosquitto_pub -s
    // reads up to there.
    close(fds[1]);
    if (!written) {
      close(fds[0]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order: the pipe must be on descriptor 0 before everything from 3 up
    // is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // nas-sim blocks its stop signals in every thread; the child must not
    // inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the mask set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    // At QoS 1 mosquitto_pub waits for the broker's acknowledgement, which is what makes its exit
    // status meaningful.
    std::vector<std::string> args{"mosquitto_pub",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port),
                                  "-V",
                                  "mqttv311",
                                  "-q",
                                  "1",
                                  "-t",
                                  topic,
                                  "-s"};
    // The pointers lead into args, which must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns an error number instead of setting errno, for instance when the program is not on
    // PATH.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[0]);
    if (spawned != 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0) return false;
      if (std::chrono::steady_clock::now() >= deadline) {
        // SIGKILL cannot be caught, so the blocking wait that follows is short; it reaps the child
        // and leaves no zombie.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
      }
      // A child's end gives no descriptor to wait on with a limit: poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
}

}  // namespace sim
