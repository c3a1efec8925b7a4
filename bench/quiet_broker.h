// A real mosquitto broker for the scenario: like the end-to-end tests'
// broker, but it logs only errors, warnings and subscriptions (a line per
// message would make the broker the thing measured), and it queues without
// limit, so a slow subscriber is measured rather than dropped.
//
// Owned by one thread; the log accessors may be called from any thread.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/net.h"

namespace bench {

class QuietBroker {
 public:
  QuietBroker() : port_(e2e::freePort()) {
    std::ofstream config(dir_.file("mosquitto.conf"));
    config << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           // As root it would drop to the mosquitto user, who cannot read
           // our private temp folder.
           << "user root\n"
           << "persistence false\n"
           << "max_queued_messages 0\n"
           << "log_dest stderr\n"
           << "log_type error\n"
           << "log_type warning\n"
           << "log_type subscribe\n";
    config.close();
    if (!config) throw std::runtime_error("cannot write mosquitto.conf");
    process_ = std::make_unique<e2e::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    if (!e2e::waitForPort(port_, std::chrono::seconds(10)))
      throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_));
  }

  QuietBroker(const QuietBroker&) = delete;
  QuietBroker& operator=(const QuietBroker&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  const e2e::TempDir& dir() const { return dir_; }

  // Waits until someone has subscribed to `topic`.
  bool waitForSubscription(const std::string& topic, std::chrono::milliseconds timeout) const {
    return process_->waitForLine(
        [&](const std::string& line) {
          return line.size() > topic.size() &&
                 line.compare(line.size() - topic.size(), topic.size(), topic) == 0 &&
                 line[line.size() - topic.size() - 1] == ' ';
        },
        timeout);
  }

 private:
  e2e::TempDir dir_{"nas-bench-mosquitto-"};
  int port_;
  std::unique_ptr<e2e::ChildProcess> process_;
};

}  // namespace bench
