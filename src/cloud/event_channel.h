// The agent's side of the cloud service's MQTT channel: the connection
// settings, the one subscription, the connection handlers, and the hand-off
// of every message to the event handler.
//
// Created once at start-up and kept until the process ends; its handlers run
// on the MQTT client's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent.h"
#include "cloud/catch_up_sync.h"
#include "platform/mqtt/mqtt_client.h"

namespace nas {

// Why the identifier or the access key cannot go to the broker as they are
// (a wildcard or a NUL in the identifier, either too long for MQTT's texts),
// for a plain line before anything is sent; nothing when they can.
std::optional<std::string> brokerIdentityProblem(const Config& config);

// Messages that are retained, or that come on a topic other than the agent's
// own, are not handled: each gets a plain line.
class EventChannel {
 public:
  explicit EventChannel(Agent& agent);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // The first connection and subscription. Ends the process with exit status
  // 2 (the error on standard error) when either fails, the subscription also
  // when the broker refuses it.
  void start();

  // The orderly stop's end of the channel: DISCONNECT to the broker (within
  // `limit`), and no reconnection after it.
  void disconnect(std::chrono::milliseconds limit);

 private:
  void onConnected();

  Agent& agent_;
  CatchUpSync catchUpSync_;
  std::atomic<int> connections_{0};
  std::unique_ptr<MqttClient> client_;
};

}  // namespace nas
