// The agent's side of the cloud service's MQTT channel: the connection
// settings, the one subscription, the connection handlers, and the hand-off
// of every message to the event handler.
//
// Created once at start-up and kept until the process ends; its handlers run
// on the MQTT client's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent.h"
#include "cloud/catch_up_sync.h"
#include "platform/mqtt_client.h"

namespace nas {

// "orv_nas_events/" followed by the identifier.
std::string eventTopic(const Config& config);

// The broker connection settings (handlers not set).
MqttOptions brokerOptions(const Config& config);

void connectHandler();
void connectLostHandler(const std::string& error);

// Subscribes to the event topic at QoS 1 and waits for the broker's answer.
SubscribeResult sub(MqttClient& client, const Config& config);

// The plain line for a subscription the broker refused, naming the topic and
// the SUBACK's return code.
std::string subscriptionRefusedLine(const std::string& topic, std::uint8_t returnCode);

class EventChannel {
 public:
  explicit EventChannel(Agent& agent);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // The first connection and subscription. Ends the process with exit status
  // 2 (the error on standard error) when either fails, the subscription also
  // when the broker refuses it.
  void start();

 private:
  void onConnected();

  Agent& agent_;
  CatchUpSync catchUpSync_;
  std::atomic<int> connections_{0};
  std::unique_ptr<MqttClient> client_;
};

}  // namespace nas
