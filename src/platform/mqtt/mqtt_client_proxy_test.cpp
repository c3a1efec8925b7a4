// The MQTT client through a real SOCKS5 proxy (microsocks) to a real broker;
// the SOCKS5 codec and exchange alone are in platform/net/socks5_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/mqtt/mqtt_client.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_test_peers.h"

namespace nas {
namespace {

using namespace std::chrono_literals;

// The MQTT client through a real SOCKS5 proxy to a real broker.
class RealProxyTest : public ::testing::Test {
 protected:
  nas::testing::MosquittoBroker broker;
  testing::Microsocks proxy{"proxyuser", "proxypass"};

  MqttOptions options(const std::string& password) {
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker.port();
    o.clientId = "socks-client";
    o.socksProxy = "socks5://proxyuser:" + password + "@127.0.0.1:" + std::to_string(proxy.port());
    return o;
  }
};

TEST_F(RealProxyTest, ConnectsSubscribesAndReceivesThroughTheProxy) {
  std::promise<std::string> received;
  std::atomic<bool> once{false};
  MqttOptions o = options("proxypass");
  o.onMessage = [&](const MqttMessage& message) {
    if (!once.exchange(true)) received.set_value(message.payload);
  };
  MqttClient client(o);
  ASSERT_EQ(client.connect(), std::nullopt);
  EXPECT_EQ(client.protocolLevel(), 4);
  ASSERT_EQ(client.subscribe("through/proxy", 1).status, SubscribeResult::Status::Granted);
  ASSERT_TRUE(broker.publish("through/proxy", "tunnelled", 1));
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "tunnelled");
}

TEST_F(RealProxyTest, WrongProxyPasswordFailsWithoutASecondAttempt) {
  MqttClient client(options("wrong-pass"));
  std::optional<std::string> error = client.connect();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "network Error : socks connect failed: authentication failed");
  EXPECT_EQ(error->find("wrong-pass"), std::string::npos);
  EXPECT_EQ(client.protocolLevel(), 0);
}

}  // namespace
}  // namespace nas
