#include "platform/mqtt/mqtt_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "platform/mqtt/mqtt_packets.h"
#include "sim/test_ca.h"
#include "tests/support/environment_guard.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_test_peers.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using testing::PeerConnection;
using testing::ScriptedPeer;

TEST(ReconnectDelayTest, DoublesUpToTheLimitThenStays) {
  std::vector<int> waits;
  for (int failed = 0; failed <= 13; ++failed)
    waits.push_back(static_cast<int>(reconnectDelay(failed).count()));
  EXPECT_EQ(waits, (std::vector<int>{0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}));
  EXPECT_EQ(reconnectDelay(1'000'000).count(), 600);
  EXPECT_EQ(reconnectDelay(3, 3s).count(), 3);
  EXPECT_EQ(reconnectDelay(4, 3s).count(), 3);
}

// What the callbacks saw, awaitable from the test thread.
class Events {
 public:
  void attach(MqttOptions& options) {
    options.onConnected = [this] { update([this] { ++connected_; }); };
    options.onConnectionLost = [this](const std::string& error) {
      update([this, error] { lost_.push_back(error); });
    };
    options.onMessage = [this](const MqttMessage& message) { record(message); };
    options.onNotice = [this](const std::string& notice) {
      update([this, notice] { notices_.push_back(notice); });
    };
  }

  void record(const MqttMessage& message) {
    update([this, message] { messages_.push_back(message); });
  }

  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }
  bool waitConnected(int count) {
    return waitFor([&] { return connected_ >= count; });
  }
  bool waitLost(std::size_t count, std::chrono::milliseconds limit = 10s) {
    return waitFor([&] { return lost_.size() >= count; }, limit);
  }
  bool waitMessages(std::size_t count) {
    return waitFor([&] { return messages_.size() >= count; });
  }

  int connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  std::vector<std::string> lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  std::vector<MqttMessage> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  template <typename F>
  void update(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int connected_ = 0;
  std::vector<std::string> lost_;
  std::vector<MqttMessage> messages_;
  std::vector<std::string> notices_;
};

// Holds a handler until the test opens it; opens itself when destroyed, so
// a failing test never leaves the handler thread (and the client's
// destructor) waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return open_; });
  }
  bool waitForArrival(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Runs connect() on a thread of its own. Unlike std::async's, the future does
// not wait when dropped: destroying the client is what ends a connect() that
// a failing test left waiting.
std::future<std::optional<std::string>> connectInBackground(MqttClient& client) {
  std::packaged_task<std::optional<std::string>()> task([&client] { return client.connect(); });
  auto future = task.get_future();
  std::thread(std::move(task)).detach();
  return future;
}

bool granted(const SubscribeResult& result) {
  return result.status == SubscribeResult::Status::Granted;
}

std::string payloads(const std::vector<MqttMessage>& messages) {
  std::string out;
  for (const auto& message : messages)
    out += message.payload + "/" + std::to_string(message.qos) + " ";
  return out;
}

// ---------------------------------------------------------------------------
// Against a real broker.

class MosquittoTest : public ::testing::Test {
 protected:
  nas::testing::MosquittoBroker broker;
  Events events;

  MqttOptions options(const std::string& clientId) {
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker.port();
    o.clientId = clientId;
    o.username = "user";
    o.password = "pass";
    o.maxReconnectWait = 1s;
    events.attach(o);
    return o;
  }

  bool logShows(const std::string& text) { return broker.waitForLog(text, 10s); }
};

TEST_F(MosquittoTest, ReceivesQos0To2InOrderAndAcknowledgesThem) {
  MqttClient client(options("ordered"));
  ASSERT_EQ(client.connect(), std::nullopt);
  EXPECT_EQ(client.protocolLevel(), 4);
  ASSERT_TRUE(events.waitConnected(1));
  ASSERT_TRUE(granted(client.subscribe("events/ordered", 2)));

  ASSERT_TRUE(broker.publish("events/ordered", "zero", 0));
  ASSERT_TRUE(broker.publish("events/ordered", "one", 1));
  ASSERT_TRUE(broker.publish("events/ordered", "two", 2));
  ASSERT_TRUE(events.waitMessages(3)) << payloads(events.messages());
  EXPECT_EQ(payloads(events.messages()), "zero/0 one/1 two/2 ");
  for (const auto& message : events.messages()) EXPECT_EQ(message.topic, "events/ordered");

  // The broker saw the acknowledgements, the QoS 2 one through to the end.
  EXPECT_TRUE(logShows("Received PUBACK from ordered"));
  EXPECT_TRUE(logShows("Received PUBREC from ordered"));
  EXPECT_TRUE(logShows("Received PUBCOMP from ordered"));
  EXPECT_TRUE(events.lost().empty());
}

TEST_F(MosquittoTest, BrokerRestartLosesOnceAndReconnects) {
  MqttOptions o = options("restart");
  MqttClient* self = nullptr;
  std::atomic<int> subscribed{0};
  // As the agent does: subscribe again after every connection.
  o.onConnected = [&, previous = o.onConnected] {
    if (self && granted(self->subscribe("events/restart", 1))) ++subscribed;
    previous();
  };
  MqttClient client(o);
  self = &client;
  ASSERT_EQ(client.connect(), std::nullopt);
  ASSERT_TRUE(events.waitConnected(1));
  ASSERT_EQ(subscribed.load(), 1);

  broker.stop();
  ASSERT_TRUE(events.waitLost(1));
  broker.restart();
  ASSERT_TRUE(events.waitConnected(2));
  EXPECT_EQ(subscribed.load(), 2);
  EXPECT_EQ(events.lost().size(), 1u);
  EXPECT_EQ(client.protocolLevel(), 4);

  ASSERT_TRUE(broker.publish("events/restart", "after restart", 1));
  ASSERT_TRUE(events.waitMessages(1));
  EXPECT_EQ(events.messages()[0].payload, "after restart");
}

// ---------------------------------------------------------------------------
// Against a broker the test plays, for what a real one will not do.

class ScriptedBrokerTest : public ::testing::Test {
 protected:
  ScriptedPeer broker;
  Events events;

  MqttOptions options() {
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker.port();
    o.clientId = "X";
    o.username = "X";
    o.password = "Y";
    o.keepAlive = 1s;
    o.keepAliveCheck = 1s;
    o.pingAnswerLimit = 1s;
    o.ackLimit = 1s;
    o.connectLimit = 5s;
    o.maxReconnectWait = 1s;
    events.attach(o);
    return o;
  }

  // Runs connect() while the test answers; accepts the first connection at
  // level 4 with CONNACK 0.
  PeerConnection connectAccepted(MqttClient& client) {
    auto result = connectInBackground(client);
    auto accepted = broker.acceptConnect();
    EXPECT_TRUE(accepted);
    if (!accepted) throw std::runtime_error("no connection");
    accepted->first.write(mqtt::encodeConnack({}));
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    return std::move(accepted->first);
  }

  // Accepts a reconnection and lets it in.
  std::optional<PeerConnection> acceptReconnection(int level = mqtt::kLevel311) {
    auto accepted = broker.acceptConnect(10s);
    if (!accepted) return std::nullopt;
    EXPECT_EQ(accepted->second.protocolLevel, level);
    accepted->first.write(mqtt::encodeConnack({}));
    return std::move(accepted->first);
  }
};

TEST_F(ScriptedBrokerTest, ConnectCarriesTheAgentsFields) {
  MqttOptions o = options();
  o.keepAlive = 30s;
  MqttClient client(o);
  auto result = connectInBackground(client);
  auto accepted = broker.acceptConnect();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->second, mqtt::connectForLevel(4, "X", "X", "Y", 30, true));
  accepted->first.write(mqtt::encodeConnack({}));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_EQ(client.protocolLevel(), 4);
}

// Every way the level-4 exchange can fail on an opened connection leads to
// one more attempt at level 3, which then sticks.
TEST_F(ScriptedBrokerTest, FailedExchangeFallsBackToLevel3Once) {
  struct Case {
    const char* what;
    std::string answer;  // to the level-4 CONNECT
    bool close;
  } cases[] = {
      {"refused with code 1", mqtt::encodeConnack({.returnCode = 1}), false},
      {"closed by the broker", "", true},
      {"first packet not a CONNACK", mqtt::encodeSuback({.packetId = 1, .returnCodes = {0}}),
       false},
      {"malformed answer", std::string("\xF0\x00", 2), false},
      {"no CONNACK within the limit", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events caseEvents;
    MqttOptions o = options();
    caseEvents.attach(o);
    // The broker's ends outlive the client: closing them would be a loss.
    std::optional<std::pair<PeerConnection, mqtt::Connect>> first, second;
    {
      MqttClient client(o);
      auto result = connectInBackground(client);
      first = broker.acceptConnect();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->second.protocolName, "MQTT");
      EXPECT_EQ(first->second.protocolLevel, 4);
      if (!c.answer.empty()) first->first.write(c.answer);
      if (c.close) first->first.close();
      second = broker.acceptConnect();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->second, mqtt::connectForLevel(3, "X", "X", "Y", 1, true));
      if (!c.close) {
        EXPECT_TRUE(first->first.closedByClient());
      }
      second->first.write(mqtt::encodeConnack({}));
      ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(result.get(), std::nullopt);
      EXPECT_EQ(client.protocolLevel(), 3);
      ASSERT_TRUE(caseEvents.waitConnected(1));
    }
    EXPECT_EQ(caseEvents.connected(), 1);
    EXPECT_TRUE(caseEvents.lost().empty());
  }
}

TEST_F(ScriptedBrokerTest, RefusedTwiceReportsTheCodeInWords) {
  struct Case {
    std::uint8_t code;
    const char* error;
  } cases[] = {
      {1, "unacceptable protocol version"}, {2, "identifier rejected"}, {3, "server Unavailable"},
      {4, "bad user name or password"},     {5, "not Authorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Events caseEvents;
    MqttOptions o = options();
    caseEvents.attach(o);
    MqttClient client(o);
    auto result = connectInBackground(client);
    for (int level : {4, 3}) {
      auto attempt = broker.acceptConnect();
      ASSERT_TRUE(attempt);
      EXPECT_EQ(attempt->second.protocolLevel, level);
      attempt->first.write(mqtt::encodeConnack({.returnCode = c.code}));
    }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    std::optional<std::string> error = result.get();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(client.protocolLevel(), 0);
    EXPECT_FALSE(broker.accept(0ms)) << "a third attempt";
    EXPECT_EQ(caseEvents.connected(), 0);
  }
}

TEST_F(ScriptedBrokerTest, RefusedTcpConnectIsANetworkErrorWithoutSecondTry) {
  MqttOptions o = options();
  o.port = testing::freeLoopbackPort();
  MqttClient client(o);
  std::optional<std::string> error = client.connect();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("network Error : ", 0), 0u) << *error;
  EXPECT_NE(error->find("Connection refused"), std::string::npos) << *error;
  EXPECT_EQ(error->find("Y"), std::string::npos) << "password in " << *error;
  EXPECT_EQ(client.protocolLevel(), 0);
  EXPECT_EQ(client.subscribe("t", 1).status, SubscribeResult::Status::NotConnected);
}

TEST_F(ScriptedBrokerTest, FailedProxyTunnelMakesNoSecondAttempt) {
  ScriptedPeer proxy;
  MqttOptions o = options();
  o.socksProxy = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  MqttClient client(o);
  auto result = connectInBackground(client);
  auto tunnel = proxy.accept();
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(tunnel->readBytes(3));
  tunnel->write(std::string("\x05\x00", 2));
  ASSERT_TRUE(tunnel->readBytes(10));
  tunnel->write(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "network Error : socks connect failed: connection refused");
  EXPECT_FALSE(proxy.accept(0ms)) << "a second attempt";
}

TEST_F(ScriptedBrokerTest, LockedLevelIsUsedForReconnectionAndAckTimeoutCountsAsFailed) {
  MqttClient client(options());
  auto result = connectInBackground(client);
  auto first = broker.acceptConnect();
  ASSERT_TRUE(first);
  first->first.write(mqtt::encodeConnack({.returnCode = 1}));
  auto second = broker.acceptConnect();
  ASSERT_TRUE(second);
  second->first.write(mqtt::encodeConnack({}));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(result.get(), std::nullopt);
  ASSERT_TRUE(events.waitConnected(1));

  second->first.close();
  ASSERT_TRUE(events.waitLost(1));
  EXPECT_EQ(events.lost()[0], "EOF");
  // The first reconnection gets no CONNACK: a failed attempt, then another.
  auto silent = broker.acceptConnect();
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->second.protocolName, "MQIsdp");
  EXPECT_TRUE(silent->first.closedByClient());
  auto reconnected = acceptReconnection(mqtt::kLevel31);
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(events.waitConnected(2));
  EXPECT_EQ(events.lost().size(), 1u);
  EXPECT_EQ(client.protocolLevel(), 3);
}

TEST_F(ScriptedBrokerTest, DisconnectSendsDisconnectClosesAndDoesNotReconnect) {
  MqttClient client(options());
  PeerConnection connection = connectAccepted(client);
  client.disconnect(1s);
  EXPECT_EQ(connection.readBytes(2), std::string("\xE0\x00", 2));
  EXPECT_TRUE(connection.closedByClient());
  // An orderly end is no loss, and no connection is made again.
  EXPECT_FALSE(events.waitLost(1, 1500ms));
  EXPECT_FALSE(broker.acceptConnect(1500ms));
}

TEST_F(ScriptedBrokerTest, UnansweredPingLosesTheConnectionWithoutDisconnect) {
  MqttClient client(options());
  PeerConnection connection = connectAccepted(client);
  auto packet = connection.readPacket(10s);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(std::holds_alternative<mqtt::Pingreq>(*packet));
  ASSERT_TRUE(events.waitLost(1));
  EXPECT_EQ(events.lost(), std::vector<std::string>{kPingTimeoutError});
  // Closed with nothing more sent: no second PINGREQ, no DISCONNECT.
  EXPECT_EQ(connection.readPacket(5s), std::nullopt);
  EXPECT_TRUE(connection.closedByClient(0ms));
  auto reconnected = acceptReconnection();
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(events.waitConnected(2));
}

TEST_F(ScriptedBrokerTest, AnsweredPingsKeepTheConnection) {
  MqttClient client(options());
  PeerConnection connection = connectAccepted(client);
  int pings = 0;
  // Nothing but PINGREQs for a while, each answered.
  EXPECT_EQ(connection.readPacketSkippingPings(3500ms, &pings), std::nullopt);
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(events.lost().empty());
}

TEST_F(ScriptedBrokerTest, MalformedPacketLosesTheConnectionAndReconnects) {
  MqttClient client(options());
  PeerConnection connection = connectAccepted(client);
  connection.write(std::string("\x20\x03\x00\x00\x00", 5));  // a CONNACK three bytes long
  ASSERT_TRUE(events.waitLost(1));
  EXPECT_EQ(events.lost(), std::vector<std::string>{"malformed packet"});
  EXPECT_TRUE(connection.closedByClient());
  auto reconnected = acceptReconnection();
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(events.waitConnected(2));
  EXPECT_EQ(events.lost().size(), 1u);
}

TEST_F(ScriptedBrokerTest, AcknowledgesOnlyAfterTheHandlerAndKeepsPingingMeanwhile) {
  Gate gate;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  MqttOptions o = options();
  o.onMessage = [&](const MqttMessage& message) {
    if (++active > 1) overlapped = true;
    if (message.payload == "first") gate.pass();
    events.record(message);
    --active;
  };
  MqttClient client(o);
  PeerConnection connection = connectAccepted(client);

  connection.write(
      mqtt::encodePublish({.topic = "t", .payload = "first", .qos = 1, .packetId = 5}) +
      mqtt::encodePublish({.topic = "t", .payload = "second", .qos = 2, .packetId = 6}) +
      mqtt::encodePublish({.topic = "elsewhere", .payload = "third", .qos = 0}));
  ASSERT_TRUE(gate.waitForArrival());
  int pings = 0;
  EXPECT_EQ(connection.readPacketSkippingPings(2500ms, &pings), std::nullopt)
      << "acknowledged before the handler returned";
  EXPECT_GE(pings, 1) << "keep-alive stopped while the handler ran";
  EXPECT_TRUE(events.messages().empty());

  gate.open();
  auto puback = connection.readPacketSkippingPings(5s);
  ASSERT_TRUE(puback);
  EXPECT_EQ(*puback, mqtt::Packet(mqtt::Ack{.type = mqtt::PacketType::Puback, .packetId = 5}));
  auto pubrec = connection.readPacketSkippingPings(5s);
  ASSERT_TRUE(pubrec);
  EXPECT_EQ(*pubrec, mqtt::Packet(mqtt::Ack{.type = mqtt::PacketType::Pubrec, .packetId = 6}));
  connection.write(mqtt::encodeAck(mqtt::PacketType::Pubrel, 6));
  auto pubcomp = connection.readPacketSkippingPings(5s);
  ASSERT_TRUE(pubcomp);
  EXPECT_EQ(*pubcomp, mqtt::Packet(mqtt::Ack{.type = mqtt::PacketType::Pubcomp, .packetId = 6}));

  ASSERT_TRUE(events.waitMessages(3));
  EXPECT_EQ(payloads(events.messages()), "first/1 second/2 third/0 ");
  EXPECT_EQ(events.messages()[2].topic, "elsewhere");
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(events.lost().empty());
}

// The same QoS 2 PUBLISH sent again before its PUBREL is the same message:
// handled once, its PUBREC sent again; once released the id is free.
TEST_F(ScriptedBrokerTest, Qos2MessageSentAgainBeforeItsReleaseIsHandledOnce) {
  MqttClient client(options());
  PeerConnection connection = connectAccepted(client);
  mqtt::Publish publish{.topic = "t", .payload = "once", .qos = 2, .packetId = 9};
  const mqtt::Packet pubrec(mqtt::Ack{.type = mqtt::PacketType::Pubrec, .packetId = 9});
  connection.write(mqtt::encodePublish(publish));
  ASSERT_EQ(connection.readPacketSkippingPings(5s), pubrec);
  ASSERT_TRUE(events.waitMessages(1));
  publish.dup = true;
  connection.write(mqtt::encodePublish(publish) + mqtt::encodePublish(publish));
  EXPECT_EQ(connection.readPacketSkippingPings(5s), pubrec);
  EXPECT_EQ(connection.readPacketSkippingPings(5s), pubrec);
  connection.write(mqtt::encodeAck(mqtt::PacketType::Pubrel, 9));
  EXPECT_EQ(connection.readPacketSkippingPings(5s),
            mqtt::Packet(mqtt::Ack{.type = mqtt::PacketType::Pubcomp, .packetId = 9}));
  EXPECT_EQ(payloads(events.messages()), "once/2 ");

  // Released: the id may carry a new message, and one that is kept by the
  // broker says so.
  connection.write(mqtt::encodePublish(
      {.topic = "t", .payload = "next", .qos = 2, .retain = true, .packetId = 9}));
  EXPECT_EQ(connection.readPacketSkippingPings(5s), pubrec);
  ASSERT_TRUE(events.waitMessages(2));
  EXPECT_EQ(payloads(events.messages()), "once/2 next/2 ");
  EXPECT_FALSE(events.messages()[0].retain);
  EXPECT_TRUE(events.messages()[1].retain);
}

TEST_F(ScriptedBrokerTest, MessageReadBeforeALossIsHandledButNotAcknowledgedAfterIt) {
  Gate gate;
  MqttOptions o = options();
  o.onMessage = [&](const MqttMessage& message) {
    gate.pass();
    events.record(message);
  };
  MqttClient client(o);
  PeerConnection connection = connectAccepted(client);
  connection.write(mqtt::encodePublish({.topic = "t", .payload = "late", .qos = 1, .packetId = 7}));
  ASSERT_TRUE(gate.waitForArrival());
  connection.close();
  ASSERT_TRUE(events.waitLost(1));
  auto reconnected = acceptReconnection();
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(events.waitConnected(2));

  gate.open();
  ASSERT_TRUE(events.waitMessages(1));
  EXPECT_EQ(events.messages()[0].payload, "late");
  EXPECT_EQ(reconnected->readPacketSkippingPings(1500ms), std::nullopt)
      << "the old connection's PUBACK went out on the new one";
}

TEST_F(ScriptedBrokerTest, SubackTimeoutFailsAndDropsTheConnection) {
  MqttClient client(options());
  PeerConnection connection = connectAccepted(client);
  auto subscribed = std::async(std::launch::async, [&] { return client.subscribe("a/b", 1); });
  auto request = connection.readPacketSkippingPings(5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, mqtt::Packet(mqtt::Subscribe{.packetId = 1, .filters = {{"a/b", 1}}}));
  ASSERT_EQ(subscribed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(subscribed.get().status, SubscribeResult::Status::Unanswered);
  ASSERT_TRUE(events.waitLost(1));
  EXPECT_EQ(events.lost()[0], "suback not received, disconnecting");

  auto reconnected = acceptReconnection();
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(events.waitConnected(2));
  subscribed = std::async(std::launch::async, [&] { return client.subscribe("a/b", 1); });
  request = reconnected->readPacketSkippingPings(5s);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, mqtt::Packet(mqtt::Subscribe{.packetId = 2, .filters = {{"a/b", 1}}}));
  reconnected->write(mqtt::encodeSuback({.packetId = 2, .returnCodes = {1}}));
  ASSERT_EQ(subscribed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(granted(subscribed.get()));
}

TEST_F(ScriptedBrokerTest, DestructorEndsEveryWaitWhileReconnecting) {
  MqttOptions o = options();
  o.ackLimit = 60s;
  auto client = std::make_unique<MqttClient>(o);
  PeerConnection connection = connectAccepted(*client);
  connection.close();
  ASSERT_TRUE(events.waitLost(1));
  // The reconnection waits for a CONNACK that never comes.
  auto silent = broker.acceptConnect();
  ASSERT_TRUE(silent);
  auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

// ---------------------------------------------------------------------------
// SUBACK return codes.

TEST_F(ScriptedBrokerTest, SubackCodesGrantOrRefuseTheSubscription) {
  struct Case {
    std::uint8_t code;
    SubscribeResult::Status status;
  } cases[] = {
      {0x00, SubscribeResult::Status::Granted},  // QoS 0 instead of the 1 asked for
      {0x01, SubscribeResult::Status::Granted},
      {0x02, SubscribeResult::Status::Granted},
      {0x80, SubscribeResult::Status::Refused},
      {0x03, SubscribeResult::Status::Refused},  // no QoS at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Events caseEvents;
    MqttOptions o = options();
    caseEvents.attach(o);
    // The broker's end outlives the client: closing it first would make the
    // client reconnect into the next case.
    std::optional<PeerConnection> connection;
    MqttClient client(o);
    connection = connectAccepted(client);
    auto subscribed = std::async(std::launch::async, [&] { return client.subscribe("a/b", 1); });
    auto request = connection->readPacketSkippingPings(5s);
    ASSERT_TRUE(request);
    ASSERT_TRUE(std::holds_alternative<mqtt::Subscribe>(*request));
    connection->write(mqtt::encodeSuback(
        {.packetId = std::get<mqtt::Subscribe>(*request).packetId, .returnCodes = {c.code}}));
    ASSERT_EQ(subscribed.wait_for(10s), std::future_status::ready);
    SubscribeResult result = subscribed.get();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.returnCode, c.code);
    // Either way the connection stays up until the caller says otherwise.
    EXPECT_EQ(connection->readPacketSkippingPings(500ms), std::nullopt);
    EXPECT_TRUE(caseEvents.lost().empty());
  }
}

// A SUBACK read just before the connection goes is still the answer: the
// reconnection that follows at once must not take it from the subscribe()
// waiting for it (which then reported an unanswered subscription, and the
// agent at start-up ended for it).
TEST_F(ScriptedBrokerTest, SubackJustBeforeALossStillGrantsTheSubscription) {
  MqttClient client(options());
  std::optional<PeerConnection> connection = connectAccepted(client);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto subscribed = std::async(std::launch::async, [&] { return client.subscribe("a/b", 1); });
    auto request = connection->readPacketSkippingPings(5s);
    ASSERT_TRUE(request);
    ASSERT_TRUE(std::holds_alternative<mqtt::Subscribe>(*request));
    connection->write(mqtt::encodeSuback(
        {.packetId = std::get<mqtt::Subscribe>(*request).packetId, .returnCodes = {1}}));
    connection->close();
    connection = acceptReconnection();
    ASSERT_TRUE(connection);
    ASSERT_EQ(subscribed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(subscribed.get().status, SubscribeResult::Status::Granted);
    ASSERT_TRUE(events.waitConnected(round + 2));
  }
}

// A broker that accepts CONNECT and refuses every SUBSCRIBE: each connection
// dropped for it counts as a failed attempt, so the waits double instead of
// reconnecting at once for ever; an ordinary loss afterwards starts over.
TEST_F(ScriptedBrokerTest, DroppedAfterRefusalsReconnectionsWaitLongerEachTime) {
  MqttOptions o = options();
  o.maxReconnectWait = 8s;
  // Every connection here is short; only the refusals are to count.
  o.shortConnection = 0s;
  MqttClient client(o);
  PeerConnection connection = connectAccepted(client);
  ASSERT_TRUE(events.waitConnected(1));
  std::vector<std::chrono::milliseconds> waits;
  std::optional<PeerConnection> current(std::move(connection));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto subscribed = std::async(std::launch::async, [&] { return client.subscribe("a/b", 1); });
    auto request = current->readPacketSkippingPings(5s);
    ASSERT_TRUE(request);
    ASSERT_TRUE(std::holds_alternative<mqtt::Subscribe>(*request));
    current->write(mqtt::encodeSuback(
        {.packetId = std::get<mqtt::Subscribe>(*request).packetId, .returnCodes = {0x80}}));
    ASSERT_EQ(subscribed.wait_for(10s), std::future_status::ready);
    SubscribeResult refused = subscribed.get();
    ASSERT_EQ(refused.status, SubscribeResult::Status::Refused);
    auto dropped = std::chrono::steady_clock::now();
    client.dropRefused(refused, "refused here");
    ASSERT_TRUE(events.waitLost(round + 1));
    EXPECT_EQ(events.lost().back(), "refused here");
    EXPECT_TRUE(current->closedByClient());
    current = acceptReconnection();
    ASSERT_TRUE(current);
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - dropped));
    ASSERT_TRUE(events.waitConnected(round + 2));
  }
  EXPECT_GE(waits[0], 900ms);
  EXPECT_GE(waits[1], 1900ms);
  EXPECT_GE(waits[2], 3900ms);
  // Dropping it again once it is gone changes nothing.
  SubscribeResult stale;
  stale.connection = 1;
  client.dropRefused(stale, "stale");
  EXPECT_EQ(events.lost().size(), 3u);

  // An ordinary loss starts over: at once, not after the 8 s the next
  // failed attempt would wait.
  auto lostAt = std::chrono::steady_clock::now();
  current->close();
  ASSERT_TRUE(events.waitLost(4));
  auto again = acceptReconnection();
  ASSERT_TRUE(again);
  EXPECT_LT(std::chrono::steady_clock::now() - lostAt, 4s);
}

// A broker (or another client under the same identifier) that ends every
// connection at once meets doubling waits, and the third loss in a row says
// what happened, once.
TEST_F(ScriptedBrokerTest, ConnectionsLostSoonAfterMakingThemCountAsFailedAttempts) {
  struct Case {
    const char* what;
    std::function<void(PeerConnection&)> end;
    std::string notice;
  };
  const Case cases[] = {
      {"closed without a reason", [](PeerConnection& c) { c.close(); },
       "the broker closed the connection without a reason 3 times in a row, each within 60 s of "
       "making it (another client connecting with the same identifier is the usual cause); "
       "reconnecting after growing waits"},
      {"a malformed packet",
       [](PeerConnection& c) { c.write(std::string("\x20\x03\x00\x00\x00", 5)); },
       "the connection to the broker was lost 3 times in a row, each within 60 s of making it "
       "(last: malformed packet); reconnecting after growing waits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events caseEvents;
    MqttOptions o = options();
    caseEvents.attach(o);
    o.shortConnection = 60s;
    o.maxReconnectWait = 4s;
    MqttClient client(o);
    std::optional<PeerConnection> current(connectAccepted(client));
    std::vector<std::chrono::milliseconds> waits;
    for (int loss = 1; loss <= 4; ++loss) {
      SCOPED_TRACE(loss);
      auto endedAt = std::chrono::steady_clock::now();
      c.end(*current);
      ASSERT_TRUE(caseEvents.waitLost(loss));
      current = acceptReconnection();
      ASSERT_TRUE(current);
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - endedAt));
      ASSERT_TRUE(caseEvents.waitConnected(loss + 1));
      EXPECT_EQ(caseEvents.notices().size(), loss < 3 ? 0u : 1u);
    }
    EXPECT_GE(waits[0], 900ms);
    EXPECT_GE(waits[1], 1900ms);
    EXPECT_GE(waits[2], 3900ms);
    EXPECT_GE(waits[3], 3900ms);
    EXPECT_EQ(caseEvents.notices(), std::vector<std::string>{c.notice});
  }
}

// A connection that lasted is lost as before: the first attempt at once.
TEST_F(ScriptedBrokerTest, ConnectionLostAfterItLastedIsMadeAgainAtOnce) {
  MqttOptions o = options();
  o.shortConnection = 1s;
  o.maxReconnectWait = 8s;
  MqttClient client(o);
  std::optional<PeerConnection> current(connectAccepted(client));
  for (int loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE(loss);
    EXPECT_EQ(current->readPacketSkippingPings(1500ms), std::nullopt);
    auto endedAt = std::chrono::steady_clock::now();
    current->close();
    ASSERT_TRUE(events.waitLost(loss));
    current = acceptReconnection();
    ASSERT_TRUE(current);
    EXPECT_LT(std::chrono::steady_clock::now() - endedAt, 800ms);
  }
  EXPECT_TRUE(events.notices().empty());
}

TEST_F(ScriptedBrokerTest, UnansweredSubscriptionCountsAsAFailedAttempt) {
  MqttClient client(options());
  PeerConnection connection = connectAccepted(client);
  auto subscribed = std::async(std::launch::async, [&] { return client.subscribe("a/b", 1); });
  ASSERT_TRUE(connection.readPacketSkippingPings(5s));
  ASSERT_EQ(subscribed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(subscribed.get().status, SubscribeResult::Status::Unanswered);
  auto lostAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.waitLost(1));
  auto reconnected = acceptReconnection();
  ASSERT_TRUE(reconnected);
  EXPECT_GE(std::chrono::steady_clock::now() - lostAt, 900ms);
}

// ---------------------------------------------------------------------------
// Keep-alive.

// The times the agent's packets arrived, from the CONNECT on, each PINGREQ
// answered.
struct Arrivals {
  std::vector<std::chrono::steady_clock::time_point> times;
  int pings = 0;

  std::chrono::milliseconds largestGap() const {
    std::chrono::milliseconds most{0};
    for (std::size_t i = 1; i < times.size(); ++i)
      most = std::max(
          most, std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
    return most;
  }
};

TEST_F(ScriptedBrokerTest, NoMoreThanTheKeepAlivePassesWithoutAPacketFromTheClient) {
  MqttOptions o = options();
  o.keepAlive = 3s;
  o.keepAliveCheck = 10s;  // the ticker's regular round is longer than the keep-alive
  o.pingAnswerLimit = 10s;
  MqttClient client(o);
  auto result = connectInBackground(client);
  auto accepted = broker.acceptConnect();
  ASSERT_TRUE(accepted);
  Arrivals arrivals;
  arrivals.times.push_back(std::chrono::steady_clock::now());
  PeerConnection& connection = accepted->first;
  connection.write(mqtt::encodeConnack({}));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);

  auto subscribed = std::async(std::launch::async, [] {});
  auto end = std::chrono::steady_clock::now() + 12s;
  bool subscribeSent = false;
  while (std::chrono::steady_clock::now() < end) {
    // Half-way, a packet of the client's own that is not a ping, and one
    // from the broker: the keep-alive counts from the client's last one.
    if (!subscribeSent && std::chrono::steady_clock::now() > end - 7s) {
      subscribeSent = true;
      connection.write(mqtt::encodePublish({.topic = "t", .payload = "p", .qos = 0}));
      subscribed = std::async(std::launch::async, [&] { client.subscribe("a/b", 1); });
    }
    auto packet = connection.readPacket(500ms);
    if (!packet) continue;
    arrivals.times.push_back(std::chrono::steady_clock::now());
    if (std::holds_alternative<mqtt::Pingreq>(*packet)) {
      ++arrivals.pings;
      connection.write(mqtt::encodePingresp());
    } else if (auto* request = std::get_if<mqtt::Subscribe>(&*packet)) {
      connection.write(mqtt::encodeSuback({.packetId = request->packetId, .returnCodes = {1}}));
    }
  }
  subscribed.wait();
  arrivals.times.push_back(std::chrono::steady_clock::now());  // nothing since the last one
  EXPECT_GE(arrivals.pings, 3);
  EXPECT_LE(arrivals.largestGap(), 3000ms);
  EXPECT_TRUE(events.lost().empty());
}

// ---------------------------------------------------------------------------
// Inbound packet size.

std::string publishHeader(std::uint32_t remainingLength) {
  return "\x30" + mqtt::encodeRemainingLength(remainingLength);
}

TEST_F(ScriptedBrokerTest, OversizedPacketIsRefusedFromItsHeaderAlone) {
  EXPECT_EQ(MqttOptions{}.maxInboundPacket, 64u * 1024 * 1024);
  struct Case {
    const char* what;
    std::uint32_t announced;  // the body itself never comes
    bool refused;
  } cases[] = {
      {"exactly 64 MiB: waited for", 64u * 1024 * 1024, false},
      {"one byte more: refused at once", 64u * 1024 * 1024 + 1, true},
      {"the protocol's largest", mqtt::kMaxRemainingLength, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events caseEvents;
    std::vector<std::string> notices;
    std::mutex noticesMutex;
    MqttOptions o = options();
    o.keepAlive = 30s;  // no ping for the test to skip
    caseEvents.attach(o);
    o.onNotice = [&](const std::string& notice) {
      std::lock_guard lock(noticesMutex);
      // Told before the loss is.
      notices.push_back(notice + (caseEvents.lost().empty() ? "" : " (after the loss)"));
    };
    // The broker's ends outlive the client: closing them first would make
    // the client reconnect into the next case.
    std::optional<PeerConnection> connection, reconnected;
    MqttClient client(o);
    connection = connectAccepted(client);
    connection->write(publishHeader(c.announced) + std::string("\x00\x01t", 3));
    if (c.refused) {
      ASSERT_TRUE(caseEvents.waitLost(1));
      EXPECT_EQ(caseEvents.lost()[0], "packet over 67108864 bytes");
      std::lock_guard lock(noticesMutex);
      EXPECT_EQ(notices, std::vector<std::string>{"packet of " + std::to_string(c.announced) +
                                                  " bytes from the broker is over the limit of "
                                                  "67108864 bytes, connection dropped"});
      EXPECT_TRUE(connection->closedByClient());
      reconnected = acceptReconnection();
      ASSERT_TRUE(reconnected);
      ASSERT_TRUE(caseEvents.waitConnected(2));
    } else {
      EXPECT_FALSE(caseEvents.waitLost(1, 1500ms)) << caseEvents.lost()[0];
      EXPECT_TRUE(notices.empty());
    }
  }
}

TEST_F(ScriptedBrokerTest, PacketAtTheLimitIsDeliveredOneOverIsNot) {
  MqttOptions o = options();
  o.maxInboundPacket = 1000;
  MqttClient client(o);
  PeerConnection connection = connectAccepted(client);
  // Remaining length: 2 + 1 (topic) + payload.
  connection.write(mqtt::encodePublish({.topic = "t", .payload = std::string(997, 'a')}));
  ASSERT_TRUE(events.waitMessages(1));
  EXPECT_EQ(events.messages()[0].payload.size(), 997u);
  EXPECT_TRUE(events.lost().empty());
  connection.write(mqtt::encodePublish({.topic = "t", .payload = std::string(998, 'b')}));
  ASSERT_TRUE(events.waitLost(1));
  EXPECT_EQ(events.lost()[0], "packet over 1000 bytes");
  EXPECT_EQ(events.messages().size(), 1u);
}

// The answer to CONNECT is judged by its fixed header: something announcing
// a large body is not waited for (nor buffered) until the CONNACK limit.
TEST_F(ScriptedBrokerTest, LargeFirstPacketFailsTheHandshakeAtOnce) {
  MqttOptions o = options();
  o.ackLimit = 20s;
  MqttClient client(o);
  auto result = connectInBackground(client);
  auto first = broker.acceptConnect();
  ASSERT_TRUE(first);
  first->first.write(publishHeader(200u * 1024 * 1024) + "\x00\x01t");
  // The fall-back to level 3 comes without waiting out the 20 s.
  auto second = broker.acceptConnect(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second.protocolLevel, 3);
  second->first.write(std::string("\x20\x7f", 2));  // a CONNACK that says it is 127 bytes
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "network Error : malformed packet");
}

// ---------------------------------------------------------------------------
// A flood while the handler is busy.

// Writes `output` to the client as fast as it reads, answering each PINGREQ
// with a PINGRESP queued behind what is still unwritten (as a broker's
// queue would), for `duration`. Returns how much of `output` went out.
struct FloodPeer {
  explicit FloodPeer(PeerConnection& c) : connection(c) {}
  PeerConnection& connection;
  std::string output;
  std::size_t written = 0;
  int pings = 0;
  std::string input;

  // Until `duration` has passed, or `done` says so once all is written.
  void run(std::chrono::milliseconds duration, const std::function<bool()>& done = nullptr) {
    int small = 64 * 1024;
    setsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    input += connection.takeBuffered();
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      if (done && written == output.size() && done()) return;
      pollfd entry{.fd = connection.fd(),
                   .events = static_cast<short>(POLLIN | (written < output.size() ? POLLOUT : 0)),
                   .revents = 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      if (entry.revents & POLLIN) {
        char chunk[4096];
        ssize_t got = recv(connection.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) return;
        if (got > 0) input.append(chunk, static_cast<std::size_t>(got));
        for (;;) {
          auto decoded = mqtt::decodePacket(input);
          if (decoded.status != mqtt::DecodeStatus::Complete) break;
          input.erase(0, decoded.consumed);
          if (std::holds_alternative<mqtt::Pingreq>(decoded.packet)) {
            ++pings;
            output += mqtt::encodePingresp();
          }
        }
      }
      if ((entry.revents & POLLOUT) && written < output.size()) {
        ssize_t sent = send(connection.fd(), output.data() + written, output.size() - written,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) written += static_cast<std::size_t>(sent);
      }
    }
  }
};

TEST_F(ScriptedBrokerTest, FloodDuringASlowHandlerIsReadOnlyAsTheQueueHasRoom) {
  struct Case {
    const char* what;
    std::size_t maxMessages;
    std::size_t maxBytes;
  } cases[] = {
      {"count bound", 4, 1u << 30},
      {"byte bound", 100000, 1u << 20},
  };
  constexpr std::size_t kMessages = 160;
  constexpr std::size_t kPayload = 128 * 1024;  // 20 MiB in all
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    Events caseEvents;
    std::mutex orderMutex;
    std::vector<int> order;
    MqttOptions o = options();
    caseEvents.attach(o);
    o.maxQueuedMessages = c.maxMessages;
    o.maxQueuedBytes = c.maxBytes;
    // Half the pause: a pause taken for a dead broker ends the connection.
    o.pingAnswerLimit = 2s;
    o.onMessage = [&](const MqttMessage& message) {
      if (message.payload.substr(0, 5) == "first") gate.pass();
      std::lock_guard lock(orderMutex);
      order.push_back(std::atoi(message.payload.c_str() + 5));
    };
    // Made before connecting: the keep-alive runs from the CONNACK on.
    std::string flood;
    for (std::size_t i = 0; i < kMessages; ++i) {
      std::string payload = (i == 0 ? "first" : "later") + std::to_string(i) + " ";
      payload.resize(kPayload, 'x');
      flood += mqtt::encodePublish({.topic = "t", .payload = payload});
    }
    const std::size_t total = flood.size();
    // The broker's end outlives the client: closing it first would make the
    // client reconnect into the next case.
    std::optional<PeerConnection> connection;
    MqttClient client(o);
    connection = connectAccepted(client);
    FloodPeer peer(*connection);
    peer.output = std::move(flood);
    // The handler holds the first message for 4 s, four keep-alives.
    peer.run(4s);
    EXPECT_GE(peer.pings, 2) << "keep-alive stopped while the reader paused";
    EXPECT_LT(peer.written, total / 2) << "read on past the queue's bound";
    EXPECT_TRUE(caseEvents.lost().empty()) << caseEvents.lost()[0];
    // Then it catches up: everything arrives, in order, the pings answered.
    gate.open();
    auto allHandled = [&] {
      std::lock_guard lock(orderMutex);
      return order.size() == kMessages;
    };
    peer.run(10s, allHandled);
    EXPECT_EQ(peer.written, peer.output.size());
    ASSERT_TRUE(allHandled());
    std::lock_guard lock(orderMutex);
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
    EXPECT_TRUE(caseEvents.lost().empty());
  }
}

// A ping that goes unanswered while the reader reads is still a dead broker.
TEST_F(ScriptedBrokerTest, UnansweredPingAfterAPauseStillLosesTheConnection) {
  Gate gate;
  MqttOptions o = options();
  o.maxQueuedMessages = 1;
  o.onMessage = [&](const MqttMessage& message) {
    if (message.payload == "slow") gate.pass();
    events.record(message);
  };
  MqttClient client(o);
  PeerConnection connection = connectAccepted(client);
  connection.write(mqtt::encodePublish({.topic = "t", .payload = "slow"}) +
                   mqtt::encodePublish({.topic = "t", .payload = "queued"}));
  ASSERT_TRUE(gate.waitForArrival());
  // Paused: pings go out and are not answered, and nothing is lost.
  int pings = 0;
  EXPECT_EQ(connection.readPacketSkippingPings(3s, &pings, false), std::nullopt);
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(events.lost().empty());
  // Reading again, the unanswered ping ends the connection.
  gate.open();
  ASSERT_TRUE(events.waitLost(1));
  EXPECT_EQ(events.lost()[0], kPingTimeoutError);
  EXPECT_EQ(payloads(events.messages()), "slow/0 queued/0 ");
}

// ---------------------------------------------------------------------------
// SOCKS5 time limit.

TEST_F(ScriptedBrokerTest, SilentSocksProxyFailsWithinTheConnectLimit) {
  EXPECT_EQ(MqttOptions{}.connectLimit, 30s);
  struct Case {
    const char* what;
    bool answerGreeting;
  } cases[] = {
      {"silent from the start", false},
      {"silent after the method reply", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer proxy;
    MqttOptions o = options();
    o.connectLimit = 1s;
    o.socksProxy = "socks5://127.0.0.1:" + std::to_string(proxy.port());
    MqttClient client(o);
    auto started = std::chrono::steady_clock::now();
    auto result = connectInBackground(client);
    auto tunnel = proxy.accept();
    ASSERT_TRUE(tunnel);
    if (c.answerGreeting) {
      ASSERT_TRUE(tunnel->readBytes(3));
      tunnel->write(std::string("\x05\x00", 2));
    }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "network Error : socks connect failed: i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_FALSE(proxy.accept(0ms)) << "a second attempt";
  }
}

// ---------------------------------------------------------------------------
// Over TLS, against a real broker with a TLS listener: the reader, the
// keep-alive ticker and the handler's acknowledgements share one session.

TEST(MqttClientTlsTest, MessagesAcknowledgementsPingsAndReconnectionOverTls) {
  nas::testing::TempDir directory("nas-mqtt-tls-");
  const sim::TestCertificates certificates = sim::makeTestCertificates(directory.path());
  testing::EnvironmentGuard environment;
  environment.set("SSL_CERT_FILE", certificates.caFile);

  nas::testing::MosquittoBroker broker(
      0, std::nullopt,
      nas::testing::BrokerTls{certificates.caFile, certificates.serverCertFile,
                              certificates.serverKeyFile});
  Events events;
  MqttOptions o;
  o.host = "localhost";
  o.port = static_cast<std::uint16_t>(broker.port());
  o.clientId = "tls-client";
  o.tls = true;
  o.keepAlive = 1s;
  o.keepAliveCheck = 1s;
  o.pingAnswerLimit = 3s;
  o.maxReconnectWait = 1s;
  events.attach(o);
  MqttClient client(o);
  ASSERT_EQ(client.connect(), std::nullopt);
  ASSERT_TRUE(granted(client.subscribe("events/tls", 1)));

  for (const char* payload : {"a", "b", "c"}) ASSERT_TRUE(broker.publish("events/tls", payload, 1));
  ASSERT_TRUE(events.waitMessages(3)) << payloads(events.messages());
  EXPECT_EQ(payloads(events.messages()), "a/1 b/1 c/1 ");
  EXPECT_TRUE(broker.waitForLog("Received PUBACK from tls-client", 10s));
  EXPECT_TRUE(broker.waitForLog("Received PINGREQ from tls-client", 10s));
  EXPECT_TRUE(events.lost().empty());

  broker.restart();
  ASSERT_TRUE(events.waitLost(1));
  EXPECT_TRUE(events.waitConnected(2));
}

}  // namespace
}  // namespace nas
