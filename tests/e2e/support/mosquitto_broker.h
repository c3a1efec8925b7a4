// A real MQTT broker for end-to-end tests: mosquitto on a free loopback port
// with a config of its own (anonymous access, or one user only when given a
// login; everything logged to standard error, which is collected line by
// line), optionally with a TLS listener instead of the plain one. stop()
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

#include "tests/e2e/support/child_process.h"
#include "tests/e2e/support/net.h"

namespace e2e {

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

class MosquittoBroker {
 public:
  // With `onlyLogin`, anonymous clients are refused and only this user name
  // and password are let in. With `tls`, the listener speaks TLS only.
  explicit MosquittoBroker(int port = 0, std::optional<BrokerLogin> onlyLogin = std::nullopt,
                           std::optional<BrokerTls> tls = std::nullopt)
      : port_(port == 0 ? freePort() : port), login_(std::move(onlyLogin)), tls_(std::move(tls)) {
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
           << "persistence false\n"
           << "log_dest stderr\n"
           << "log_type all\n"
           << "connection_messages true\n";
    config.close();
    if (!config) throw std::runtime_error("cannot write mosquitto.conf");
    start();
  }

  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }

  // The running broker's log; null after stop().
  ChildProcess* process() { return process_.get(); }
  std::vector<std::string> logLines() const {
    return process_ ? process_->lines() : std::vector<std::string>{};
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_ && process_->waitForLine(text, timeout);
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
  bool publish(const std::string& topic, const std::string& payload, int qos = 1) {
    const std::string payloadFile = dir_.file("payload-" + std::to_string(++published_));
    {
      std::ofstream out(payloadFile, std::ios::binary);
      out << payload;
    }
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-V", "mqttv311"};
    argv.insert(argv.end(), {"-p", std::to_string(port_), "-q", std::to_string(qos)});
    argv.insert(argv.end(), {"-t", topic, "-f", payloadFile});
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

}  // namespace e2e
