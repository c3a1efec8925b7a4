// A real MQTT broker for every test and benchmark that wants one: mosquitto
// on a free loopback port with a config of its own (anonymous access, or one
// user only when given a login; everything logged to standard error, which
// is collected line by line, or in the quiet form only what a load run
// needs), optionally with a TLS listener instead of the plain one. stop()
// and restart() keep the port, so a test can take the broker away and bring
// it back.
//
// Owned by one test thread; the log accessors may be called from any thread
// while the broker runs. Every wait is bounded.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/net.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

struct BrokerLogin {
  std::string username;
  std::string password;
};

// The listener's certificate (PEM files); clients need no certificate.
struct BrokerTls {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

struct BrokerOptions {
  int port = 0;  // 0: a free one
  // Anonymous clients are refused and only this user name and password are
  // let in.
  std::optional<BrokerLogin> onlyLogin{};
  // For load runs and benchmarks: only errors, warnings and subscriptions
  // are logged (a line per message would make the broker the thing
  // measured), and messages are queued without limit, so a slow subscriber
  // is measured rather than dropped.
  bool quiet = false;
  // Messages in flight to one client at a time; mosquitto's own default
  // when absent.
  std::optional<int> maxInflightMessages{};
  // The listener speaks TLS only, with this certificate.
  std::optional<BrokerTls> tls{};
};

class MosquittoBroker {
 public:
  explicit MosquittoBroker(int port = 0, std::optional<BrokerLogin> onlyLogin = std::nullopt,
                           std::optional<BrokerTls> tls = std::nullopt)
      : MosquittoBroker(BrokerOptions{
            .port = port, .onlyLogin = std::move(onlyLogin), .tls = std::move(tls)}) {}

  explicit MosquittoBroker(BrokerOptions options)
      : port_(options.port == 0 ? freePort() : options.port),
        login_(std::move(options.onlyLogin)),
        tls_(std::move(options.tls)) {
    std::ofstream config(dir_.file("mosquitto.conf"));
    config << "listener " << port_ << " 127.0.0.1\n";
    if (tls_) {
      config << "cafile " << tls_->caFile << "\n"
             << "certfile " << tls_->certFile << "\n"
             << "keyfile " << tls_->keyFile << "\n"
             << "require_certificate false\n";
    }
    if (login_) {
      writePasswordFile();
      config << "allow_anonymous false\n"
             << "password_file " << dir_.file("passwd") << "\n";
    } else {
      config << "allow_anonymous true\n";
    }
    // As root it would drop to the mosquitto user, who cannot read our
    // private temp folder.
    config << "user root\n"
           << "persistence false\n";
    if (options.maxInflightMessages)
      config << "max_inflight_messages " << *options.maxInflightMessages << "\n";
    if (options.quiet) {
      config << "max_queued_messages 0\n"
             << "log_dest stderr\n"
             << "log_type error\n"
             << "log_type warning\n"
             << "log_type subscribe\n";
    } else {
      config << "log_dest stderr\n"
             << "log_type all\n"
             << "connection_messages true\n";
    }
    config.close();
    if (!config) throw std::runtime_error("cannot write mosquitto.conf");
    start();
  }

  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const TempDir& dir() const { return dir_; }

  // The running broker's log; null after stop().
  ChildProcess* process() { return process_.get(); }
  std::vector<std::string> logLines() const {
    return process_ ? process_->lines() : std::vector<std::string>{};
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_ && process_->waitForLine(text, timeout);
  }

  // Waits until someone has subscribed to `topic` (a line of the log ending
  // in it).
  bool waitForSubscription(const std::string& topic, std::chrono::milliseconds timeout) const {
    return process_ &&
           process_->waitForLine(
               [&](const std::string& line) {
                 return line.size() > topic.size() &&
                        line.compare(line.size() - topic.size(), topic.size(), topic) == 0 &&
                        line[line.size() - topic.size() - 1] == ' ';
               },
               timeout);
  }

  void stop() {
    if (process_) process_->terminate(std::chrono::seconds(5));
    process_.reset();
  }

  void restart() {
    stop();
    start();
  }

  // Publishes one message with mosquitto_pub (bounded). Returns whether it
  // was delivered to the broker.
  // `retain`: the broker keeps the message and sends it to later subscribers.
  bool publish(const std::string& topic, const std::string& payload, int qos = 1,
               bool retain = false) {
    const std::string payloadFile = dir_.file("payload-" + std::to_string(++published_));
    {
      std::ofstream out(payloadFile, std::ios::binary);
      out << payload;
    }
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-V", "mqttv311"};
    argv.insert(argv.end(), {"-p", std::to_string(port_), "-q", std::to_string(qos)});
    argv.insert(argv.end(), {"-t", topic, "-f", payloadFile});
    if (retain) argv.push_back("-r");
    if (login_) argv.insert(argv.end(), {"-u", login_->username, "-P", login_->password});
    // The publisher only stands in for the cloud: the agent's checks are
    // what the tests are about.
    if (tls_) argv.insert(argv.end(), {"--cafile", tls_->caFile, "--insecure"});
    ChildProcess pub(argv, {{"PATH", "/usr/bin:/bin"}});
    const auto status = pub.waitForExit(std::chrono::seconds(10));
    if (!status) pub.terminate(std::chrono::seconds(1));
    return status == 0;
  }

 private:
  void writePasswordFile() {
    ChildProcess tool({"/usr/bin/mosquitto_passwd", "-b", "-c", dir_.file("passwd"),
                       login_->username, login_->password},
                      {{"PATH", "/usr/bin:/bin"}});
    if (tool.waitForExit(std::chrono::seconds(10)) != 0) {
      tool.terminate(std::chrono::seconds(1));
      throw std::runtime_error("mosquitto_passwd failed");
    }
  }

  void start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    if (!waitForPort(port_, std::chrono::seconds(10))) {
      throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_));
    }
  }

  TempDir dir_{"nas-mosquitto-"};
  int port_;
  std::optional<BrokerLogin> login_;
  std::optional<BrokerTls> tls_;
  int published_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace nas::testing
