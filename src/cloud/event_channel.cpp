#include "cloud/event_channel.h"

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>

#include "cloud/client_list_sync.h"
#include "cloud/event_handler.h"
#include "core/exit_status.h"
#include "core/orderly_stop.h"
#include "core/tls_peer.h"
#include "platform/log.h"
#include "platform/net/socks_proxy.h"

namespace nas {
namespace {

constexpr std::string_view kEventTopicPrefix = "orv_nas_events/";

// MQTT's bound on a text: the client identifier, user name, password and
// topic filter each carry a two-byte length.
constexpr std::size_t kMaxMqttText = 65535;

// "orv_nas_events/" followed by the identifier.
std::string eventTopic(const Config& config) {
  return std::string(kEventTopicPrefix) + config.nas_identifier;
}

// Payloads from this size on are followed by handing the free heap back.
constexpr std::size_t kLargeEventBytes = 1u << 20;

// A topic of a peer's choosing, short enough for one line.
std::string topicForALine(const std::string& topic) {
  constexpr std::size_t kMostShown = 200;
  if (topic.size() <= kMostShown) return topic;
  return topic.substr(0, kMostShown) + "... (" + std::to_string(topic.size()) + " bytes)";
}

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

std::optional<std::string> brokerIdentityProblem(const Config& config) {
  const std::string& identifier = config.nas_identifier;
  if (identifier.find_first_of("+#") != std::string::npos)
    return "ORV_NAS_IDENTIFIER holds '+' or '#', which the broker reads as a wildcard in the "
           "event topic (every agent's events)";
  if (identifier.find('\0') != std::string::npos) return "ORV_NAS_IDENTIFIER holds a NUL byte";
  if (kEventTopicPrefix.size() + identifier.size() > kMaxMqttText)
    return "ORV_NAS_IDENTIFIER is " + std::to_string(identifier.size()) +
           " bytes long: the event topic it names would be over the broker's limit of " +
           std::to_string(kMaxMqttText) + " bytes (at most " +
           std::to_string(kMaxMqttText - kEventTopicPrefix.size()) + ")";
  if (config.nas_access_key.find('\0') != std::string::npos)
    return "ORV_NAS_ACCESS_KEY holds a NUL byte";
  if (config.nas_access_key.size() > kMaxMqttText)
    return "ORV_NAS_ACCESS_KEY is " + std::to_string(config.nas_access_key.size()) +
           " bytes long: the broker takes at most " + std::to_string(kMaxMqttText);
  return std::nullopt;
}

EventChannel::EventChannel(Agent& agent)
    : agent_(agent), catchUpSync_([&agent] { syncNasClients(agent); }) {
  MqttOptions options = brokerOptions(agent.config);
  options.onMessage = [this, topic = eventTopic(agent.config)](const MqttMessage& message) {
    // An orderly stop takes no new event.
    if (stopBegun()) return;
    // What the broker kept from before is older than the client list the
    // catch-up sync after every subscription fetches.
    if (message.retain) {
      plainErrorLine("mqtt: retained message on " + topicForALine(message.topic) +
                     " not applied: the catch-up sync after each subscription is newer");
      return;
    }
    if (message.topic != topic) {
      plainErrorLine("mqtt: message on " + topicForALine(message.topic) +
                     " ignored: this agent's events come on " + topic);
      return;
    }
    // The handler thread must outlive any one bad event.
    try {
      messagePubHandler(agent_, message.payload);
    } catch (const std::exception& failure) {
      plainErrorLine(std::string("event handling failed: ") + failure.what());
    }
    agent_.stats.recordEvent();
    // A large event leaves its copies free in the handler thread's heap:
    // they go back to the system rather than stay resident until the next.
    if (message.payload.size() >= kLargeEventBytes) malloc_trim(0);
  };
  options.onConnected = [this] { onConnected(); };
  options.onConnectionLost = [this](const std::string& error) {
    agent_.stats.recordBrokerLost(error);
    connectLostHandler(error);
  };
  options.onNotice = [](const std::string& notice) { plainErrorLine("mqtt: " + notice); };
  options.onCertificateRefused = [this](const CertificateRefusal& refusal) {
    agent_.stats.recordCertificateRefusal(TlsPeer::kBroker, refusal.reason);
    // The first connection's failure is start()'s line; a reconnection's
    // would otherwise go unseen, as every failed attempt does.
    if (connections_.load() > 0)
      plainErrorLine("mqtt: " + certificateRefusalLine(TlsPeer::kBroker, refusal) +
                     "; the connection is tried again after the waits");
  };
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
