// Life for a demo site: a roster of clients with their devices, kept by the
// fake cloud service, devices that come and go on the router's LAN, and the
// cloud service's change events (a client dropping or adding a device)
// published to the broker, so that an agent pointed at the site has
// something to do while someone watches.
//
// The roster is the cloud service's truth: every event is applied to the
// fake cloud's client list before it is published, so a client-list sync
// made at any moment agrees with the events seen so far.
//
// Has internal synchronization: the steps, the snapshots and start() may be
// called from any thread. The destructor stops the thread started by start()
// and waits for a publish under way (each is bounded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_cloud.h"
#include "sim/site.h"

namespace sim {

struct DemoLifeOptions {
  // Gap between two devices coming or going at the router, drawn uniformly.
  std::chrono::seconds toggleMin{8};
  std::chrono::seconds toggleMax{15};
  // Gap between two change events; the first comes after firstEventAfter,
  // leaving an agent started with the site time to subscribe.
  std::chrono::seconds eventMin{20};
  std::chrono::seconds eventMax{40};
  std::chrono::seconds firstEventAfter{20};
  std::uint32_t seed = 1;
  std::size_t maxDevicesPerClient = 3;
};

// One change event as published.
struct DemoEvent {
  enum class Kind { kDrop, kAdd };
  Kind kind = Kind::kDrop;
  std::string client;
  std::string mac;  // the device dropped or added
  std::string topic;
  std::string payload;  // {"name","mac":[...],"password","expired_at"}
  bool published = false;
};

// Something that happened at the site, for the status page.
struct Happening {
  std::chrono::system_clock::time_point when;
  std::string text;  // never holds a password
};

class DemoLife {
 public:
  // Publishes one message at QoS 1 and says whether the broker took it.
  using Publisher = std::function<bool(const std::string& topic, const std::string& payload)>;
  // Receives a line for each happening (nas-sim prints them).
  using Narrator = std::function<void(const std::string& line)>;

  DemoLife(Site& site, DemoLifeOptions options, Publisher publish, Narrator narrate = {});
  ~DemoLife();

  DemoLife(const DemoLife&) = delete;
  DemoLife& operator=(const DemoLife&) = delete;

  // Fills the site: `clientCount` clients guest0001, guest0002, ... with
  // one device each (two for every third client), most of them online with
  // an IP, two LAN devices the cloud does not know, and the first client's
  // device authenticated already. Call once, before start().
  void populate(int clientCount);

  // Starts the thread that toggles devices and publishes events on the
  // option's timing until the object goes away.
  void start();

  // --- single steps (the thread's, and for tests)
  // A random client device leaves the LAN (losing its portal session, as
  // on a real router) or comes back with its old IP; between half and two
  // thirds of them stay on the LAN. Returns its MAC ("" when the site has
  // no devices).
  std::string toggleDevice();
  // The next change event: alternately a client dropping a device (one with
  // a portal session when there is one, so that the kick shows) and a
  // client adding one (a device dropped earlier, or a new one that joins
  // the LAN). Applied to the cloud's client list, then published.
  std::optional<DemoEvent> publishEvent();

  // --- snapshots
  std::vector<CloudClient> clients() const;
  // Recent happenings, oldest first (at most the last 50).
  std::vector<Happening> happenings() const;
  std::string topic() const;

 private:
  struct KnownDevice {
    std::string ip;
    std::string hostname;
  };

  std::string newMac();                  // under mutex_
  void note(const std::string& text);    // under mutex_
  std::optional<DemoEvent> dropEvent();  // under mutex_
  std::optional<DemoEvent> addEvent();   // under mutex_
  std::string eventPayload(const CloudClient& client) const;
  void setOnline(const std::string& mac, bool online);  // under mutex_
  void run();

  Site& site_;
  const DemoLifeOptions options_;
  const Publisher publish_;
  const Narrator narrate_;

  mutable std::mutex mutex_;
  std::mt19937 random_;
  std::vector<CloudClient> clients_;
  std::map<std::string, KnownDevice> devices_;  // every device the site ever had
  // Devices dropped by a client, remembered for a later "add": MAC -> client.
  std::map<std::string, std::string> dropped_;
  int nextDevice_ = 0;
  bool dropNext_ = true;
  std::deque<Happening> happenings_;

  std::mutex publishMutex_;  // one publish at a time, in event order
  std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;
  std::thread thread_;
};

// A Publisher that runs mosquitto_pub (found on PATH) against
// 127.0.0.1:`port`, the payload on its standard input so that no password
// shows on a command line. Each run is bounded by `limit`; a run still going
// then is killed.
DemoLife::Publisher mosquittoPublisher(int port,
                                       std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace sim
