// The lively demo site keeps the cloud's client list, the router and the
// published events telling the same story, and its publisher really reaches
// a broker within its time limit.
#include "sim/demo_life.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/support/mosquitto_broker.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Takes a fresh copy from the router at each call, so a list fetched before a step can be compared
// with one fetched after it.
std::vector<std::string> lanMacs(const FakeRouter& router) {
  std::vector<std::string> macs;
  for (const auto& device : router.onlineDevices()) macs.push_back(device.mac);
  return macs;
}

// The tests call the steps themselves and never start the thread, so the draws follow from the
// default seed alone. life_ is declared last on purpose: it uses site_ and the recorder's members,
// and is destroyed before them.
class DemoLifeTest : public ::testing::Test {
 protected:
  struct Published {
    std::string topic;
    std::string payload;
  };

  // Stands in for a broker that takes every message; the lambda holds this, so it must not outlive
  // the fixture.
  DemoLife::Publisher recorder() {
    return [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mutex_);
      published_.push_back({topic, payload});
      return true;
    };
  }

  // What an agent's client-list sync would get, fetched over HTTPS.
  Json cloudAnswer() {
    httplib::Client cloud(site_.cloud().baseUrl());
    cloud.set_ca_cert_path(site_.caFile().c_str());
    // The site's own CA file is the trust root here, so a certificate it did not sign makes the
    // request fail.
    cloud.enable_server_certificate_verification(true);
    auto res = cloud.Get("/callback/client");
    EXPECT_TRUE(res);
    return res ? Json::parse(res->body) : Json();
  }

  std::vector<std::string> cloudMacsOf(const std::string& name) {
    const Json answer = cloudAnswer();
    for (const auto& client : answer["data"]) {
      if (client["name"] == name) return client["mac"].get<std::vector<std::string>>();
    }
    // ASSERT macros work only in functions that return void, so a missing client is reported this
    // way and an empty list returned.
    ADD_FAILURE() << name << " is not at the cloud";
    return {};
  }

  Site site_;
  std::mutex mutex_;
  std::vector<Published> published_;
  DemoLife life_{site_, DemoLifeOptions{}, recorder()};
};

TEST_F(DemoLifeTest, PopulateGivesCloudRouterAndPortalOneRoster) {
  life_.populate(5);
  const Json answer = cloudAnswer();
  ASSERT_EQ(answer["code"], 200);
  // Five, although the LAN also holds the printer and the tv: those two are not in the cloud's
  // list.
  ASSERT_EQ(answer["data"].size(), 5u);
  EXPECT_EQ(answer["data"][0]["name"], "guest0001");
  EXPECT_EQ(answer["data"][2]["mac"].size(), 2u);  // every third client has two devices
  const auto lan = lanMacs(site_.router());
  EXPECT_TRUE(contains(lan, "02:5a:00:00:01:00"));
  // Client 4 is the one for which i % 5 is 4, so its device starts away.
  EXPECT_FALSE(contains(lan, "02:5a:00:00:04:00"));  // one client's device is away
  EXPECT_TRUE(contains(lan, "02:5a:ff:ff:ff:01"));   // a device the cloud does not know
  // Only the first client's device starts with a session.
  ASSERT_EQ(site_.router().sessions().size(), 1u);
  EXPECT_EQ(site_.router().sessions()[0].mac, "02:5a:00:00:01:00");
  EXPECT_EQ(life_.clients().size(), 5u);
}

TEST_F(DemoLifeTest, EachEventIsAppliedToTheCloudAndPublishedAsTheClientsWholeList) {
  life_.populate(5);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    // The first drop takes guest0001's only device, since it alone has a session; the payload's
    // list is then empty, which the checks below must cope with.
    const std::optional<DemoEvent> event = life_.publishEvent();
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->published);
    // Drops and adds take turns.
    EXPECT_EQ(event->kind, i % 2 == 0 ? DemoEvent::Kind::kDrop : DemoEvent::Kind::kAdd);

    Published sent;
    {
      std::lock_guard lock(mutex_);
      // Exactly one message per event. The check is fatal because back() needs an element.
      ASSERT_EQ(published_.size(), static_cast<std::size_t>(i + 1));
      // Copied under the lock, so the checks below can run without it.
      sent = published_.back();
    }
    EXPECT_EQ(sent.topic, "orv_nas_events/" + site_.options().identifier);
    const Json payload = Json::parse(sent.payload);
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload["name"], event->client);
    EXPECT_EQ(payload["password"], "pw-" + event->client);
    EXPECT_TRUE(payload.contains("expired_at"));
    const auto macs = payload["mac"].get<std::vector<std::string>>();
    // The payload shows the list after the change: the device is in it after an add and gone after
    // a drop.
    EXPECT_EQ(contains(macs, event->mac), event->kind == DemoEvent::Kind::kAdd);
    // A sync made now agrees with the event.
    EXPECT_EQ(cloudMacsOf(event->client), macs);
    // A dropped device stays on the LAN; an added one is there or was before.
    if (event->kind == DemoEvent::Kind::kDrop) {
      // Nothing toggles in this test, so of the roster's first devices only guest0004's, away from
      // the start, may be absent.
      EXPECT_TRUE(contains(lanMacs(site_.router()), event->mac) ||
                  event->mac == "02:5a:00:00:04:00");
    }
  }
}

TEST_F(DemoLifeTest, DropPrefersAnAuthenticatedDeviceOfAClientWithAnother) {
  life_.populate(5);
  // guest0003 has two devices; give the second a portal session.
  site_.router().addSession({0, "02:5a:00:00:03:01", "guest0003", "10.20.0.5"});
  // Two devices now have sessions, but guest0001 has no other device. That leaves guest0003's
  // second one as the only best candidate, so the result does not depend on the seed.
  const std::optional<DemoEvent> event = life_.publishEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DemoEvent::Kind::kDrop);
  EXPECT_EQ(event->client, "guest0003");
  EXPECT_EQ(event->mac, "02:5a:00:00:03:01");
  EXPECT_EQ(Json::parse(event->payload)["mac"], Json::array({"02:5a:00:00:03:00"}));
}

TEST_F(DemoLifeTest, AddBringsADroppedDeviceBackToItsClient) {
  life_.populate(5);
  // The drop comes first because dropNext_ starts out true.
  const std::optional<DemoEvent> drop = life_.publishEvent();
  const std::optional<DemoEvent> add = life_.publishEvent();
  ASSERT_TRUE(drop && add);
  EXPECT_EQ(add->kind, DemoEvent::Kind::kAdd);
  EXPECT_EQ(add->client, drop->client);
  EXPECT_EQ(add->mac, drop->mac);
  EXPECT_TRUE(contains(cloudMacsOf(drop->client), drop->mac));
}

TEST_F(DemoLifeTest, ADeviceLeavesWithItsSessionAndComesBackWithItsIp) {
  life_.populate(5);
  std::map<std::string, std::string> firstIp;
  for (const auto& device : site_.router().onlineDevices()) {
    // The tv has no IP and so gets no entry.
    if (device.ip) firstIp[device.mac] = *device.ip;
    // Every device online gets a session, so whichever leaves first has one to lose.
    site_.router().addSession({0, device.mac, "someone", device.ip.value_or("")});
  }
  int left = 0, joined = 0;
  for (int i = 0; i < 30; ++i) {
    const auto before = lanMacs(site_.router());
    const std::string mac = life_.toggleDevice();
    ASSERT_FALSE(mac.empty());
    // The list taken before the step tells the direction: a device that was in it must have left,
    // any other must have joined.
    if (contains(before, mac)) {
      ++left;
      EXPECT_FALSE(contains(lanMacs(site_.router()), mac));
      EXPECT_FALSE(site_.router().hasSessionFor(mac)) << mac;
    } else {
      ++joined;
      bool found = false;
      for (const auto& device : site_.router().onlineDevices()) {
        if (device.mac != mac) continue;
        found = true;
        ASSERT_TRUE(device.ip);
        // guest0004's device was away when the addresses were collected, so there is nothing to
        // compare on its first return.
        if (firstIp.count(mac)) {
          EXPECT_EQ(*device.ip, firstIp[mac]);
        }
      }
      EXPECT_TRUE(found) << mac;
    }
    // Most of the clients' devices stay on the LAN, never all leave.
    std::size_t online = 0, total = 0;
    for (const auto& client : life_.clients()) {
      for (const auto& clientMac : client.macs) {
        ++total;
        online += contains(lanMacs(site_.router()), clientMac) ? 1 : 0;
      }
    }
    // The bounds allow one step past the limits. With six devices a leave is still possible at 3
    // online and a join at 4, so 2 to 5 may occur: 2 * 2 + 2 = 6 and 5 * 3 = 6 * 2 + 3.
    EXPECT_GE(online * 2 + 2, total) << online << " of " << total;
    EXPECT_LE(online * 3, total * 2 + 3) << online << " of " << total;
  }
  // Both directions must have come up, or one branch of the checks above would never have run.
  EXPECT_GT(left, 0);
  EXPECT_GT(joined, 0);
  // The devices the cloud does not know stay where they are.
  EXPECT_TRUE(contains(lanMacs(site_.router()), "02:5a:ff:ff:ff:01"));
  // One happening for each toggle: populate() records none, and 30 stays below the 50 that are
  // kept.
  EXPECT_EQ(life_.happenings().size(), 30u);
}

TEST(MosquittoPublisherTest, DeliversThePayloadToARealBroker) {
  nas::testing::MosquittoBroker broker;
  const std::string topic = "orv_nas_events/nas-sim-0001";
  // The spaces and single quotes in the password would be changed by a shell that parsed them;
  // they must arrive byte for byte.
  const std::string payload =
      R"({"name":"guest0001","mac":["02:5a:00:00:01:00"],"password":"pw 'x'","expired_at":"2031-01-01 00:00:00"})";
  // The subscriber prints what it gets on the standard error we read.
  nas::testing::ChildProcess subscriber(
      {"/bin/sh", "-c",
       "exec mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
           " -V mqttv311 -q 1 -C 1 -W 20 -t '" + topic + "' 1>&2"},
      {{"PATH", "/usr/bin:/bin"}});
  // A message that is not retained reaches only those already subscribed, so the publish has to
  // wait for this.
  ASSERT_TRUE(broker.waitForLog("Received SUBSCRIBE", 10s));
  EXPECT_TRUE(mosquittoPublisher(broker.port())(topic, payload));
  EXPECT_TRUE(subscriber.waitForLine(payload, 10s));
  // -C 1 makes the subscriber exit after one message, and -W 20 ends it if none comes.
  EXPECT_EQ(subscriber.waitForExit(10s), 0);
}

TEST(MosquittoPublisherTest, FailsWhenNoBrokerAnswersWithinItsLimit) {
  // Accepts connections (the kernel's backlog) but never speaks MQTT.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one; getsockname() below reads which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int silentPort = ntohs(address.sin_port);
  // The child connects and then waits for an answer that never comes, so the one-second limit has
  // to end it.
  EXPECT_FALSE(mosquittoPublisher(silentPort, 1s)("t", "{}"));
  close(listener);

  // Nothing listening at all.
  EXPECT_FALSE(mosquittoPublisher(nas::testing::freePort(), 5s)("t", "{}"));
}

}  // namespace
}  // namespace sim
