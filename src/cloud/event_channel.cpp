#include "cloud/event_channel.h"

#include <cstdint>
#include <cstdio>
#include <exception>

#include "cloud/client_list_sync.h"
#include "cloud/event_handler.h"
#include "core/exit_status.h"
#include "core/orderly_stop.h"
#include "platform/log.h"
#include "platform/net/socks_proxy.h"

namespace nas {
namespace {

// "orv_nas_events/" followed by the identifier.
std::string eventTopic(const Config& config) { return "orv_nas_events/" + config.nas_identifier; }

// The broker connection settings (handlers not set).
MqttOptions brokerOptions(const Config& config) {
  MqttOptions options;
  options.host = config.mqtt_host;
  options.port = config.mqtt_port;
  options.clientId = config.nas_identifier;
  options.username = config.nas_identifier;
  options.password = config.nas_access_key;
  options.cleanSession = true;
  options.socksProxy = socksProxyForBroker(config.mqtt_host);
  options.tls = config.mqtt_tls;
  return options;
}

void connectHandler() { logEntry("[mqtt][200]Connected"); }

void connectLostHandler(const std::string& error) {
  logEntry({"[mqtt][500]Connect lost: ", error});
}

// Subscribes to the event topic at QoS 1 and waits for the broker's answer.
SubscribeResult sub(MqttClient& client, const Config& config) {
  return client.subscribe(eventTopic(config), 1);
}

// The plain line for a subscription the broker refused, naming the topic and
// the SUBACK's return code.
std::string subscriptionRefusedLine(const std::string& topic, std::uint8_t returnCode) {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", returnCode);
  return "mqtt: the broker refused the subscription to " + topic + " (return code " + code + ")";
}

}  // namespace

EventChannel::EventChannel(Agent& agent)
    : agent_(agent), catchUpSync_([&agent] { syncNasClients(agent); }) {
  MqttOptions options = brokerOptions(agent.config);
  options.onMessage = [this](const MqttMessage& message) {
    // An orderly stop takes no new event.
    if (stopBegun()) return;
    // The handler thread must outlive any one bad event.
    try {
      messagePubHandler(agent_, message.payload);
    } catch (const std::exception& failure) {
      plainErrorLine(std::string("event handling failed: ") + failure.what());
    }
    agent_.stats.recordEvent();
  };
  options.onConnected = [this] { onConnected(); };
  options.onConnectionLost = [this](const std::string& error) {
    agent_.stats.recordBrokerLost(error);
    connectLostHandler(error);
  };
  options.onNotice = [](const std::string& notice) { plainErrorLine("mqtt: " + notice); };
  client_ = std::make_unique<MqttClient>(std::move(options));
}

void EventChannel::onConnected() {
  agent_.stats.recordBrokerConnected();
  connectHandler();
  if (connections_.fetch_add(1) == 0) return;  // start() subscribes after the first one
  // A clean session forgets the subscription, and events sent meanwhile are
  // gone: subscribe again and catch up with the client list.
  SubscribeResult subscribed = sub(*client_, agent_.config);
  if (subscribed.status == SubscribeResult::Status::Refused) {
    // Connected but deaf is no connection: lost, and made again after the
    // back-off (the next connection catches up).
    plainErrorLine(subscriptionRefusedLine(eventTopic(agent_.config), subscribed.returnCode));
    client_->dropRefused(subscribed, "subscription refused, disconnecting");
    return;
  }
  // Unanswered: the client dropped the connection already.
  if (subscribed.status != SubscribeResult::Status::Granted) return;
  catchUpSync_.request();
}

void EventChannel::start() {
  if (ErrorText error = client_->connect()) fatalPlain(ExitStatus::NoBrokerAtStartUp, *error);
  SubscribeResult subscribed = sub(*client_, agent_.config);
  if (subscribed.status == SubscribeResult::Status::Refused)
    fatalPlain(ExitStatus::NoBrokerAtStartUp,
               subscriptionRefusedLine(eventTopic(agent_.config), subscribed.returnCode));
  if (subscribed.status != SubscribeResult::Status::Granted)
    fatalPlain(ExitStatus::NoBrokerAtStartUp, "mqtt: the broker did not answer the subscription");
}

void EventChannel::disconnect(std::chrono::milliseconds limit) { client_->disconnect(limit); }

}  // namespace nas
