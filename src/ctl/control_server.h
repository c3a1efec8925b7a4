// The agent's control socket: a unix stream socket where nas-agentctl asks
// for the status and the devices. One request line per connection, one JSON
// answer, then the agent closes.
//
// Bounded so that no client can hold the agent: at most kMostControlClients
// served at once (a further one gets an error answer), kMostRequestBytes per
// request, kSecondsPerControlClient for reading the request and writing the
// answer. The socket file gets mode 0660 (owner and group only).
//
// Created once at start-up and kept until the process ends; each client is
// served on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "agent.h"
#include "platform/error_text.h"

namespace nas {

inline constexpr int kMostControlClients = 4;
inline constexpr std::chrono::seconds kSecondsPerControlClient{5};

class ControlServer {
 public:
  ControlServer(Agent& agent, std::string path) : agent_(agent), path_(std::move(path)) {}
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Makes the socket (replacing a socket left at the path, never another
  // file); the plain line saying why it could not, if so.
  [[nodiscard]] ErrorText listen();

  // Returns at once; from now on clients are served.
  void start();

 private:
  void acceptLoop();
  void serve(int client);

  Agent& agent_;
  const std::string path_;
  int listening_ = -1;
  std::atomic<int> served_{0};
};

}  // namespace nas
