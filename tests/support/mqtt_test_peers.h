// Test-only peers for the MQTT client and SOCKS5 tests: a scripted TCP peer
// on 127.0.0.1 driven by the test thread, and real mosquitto / microsocks
// processes on free loopback ports, each ended by its PID.
//
// Header-only, included by the tests alone. A peer belongs to the thread that
// drives it; none is shared.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mqtt_packets.h"
#include "platform/socket_io.h"

extern char** environ;

namespace nas::testing {

using namespace std::chrono_literals;

inline Deadline after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

// One accepted connection of a scripted peer.
class PeerConnection {
 public:
  explicit PeerConnection(Socket socket) : socket_(std::move(socket)) {}

  bool write(std::string_view bytes) {
    return !sendAll(socket_.fd(), bytes, after(5s), nullptr).has_value();
  }

  // Exactly `size` bytes, or nullopt on time-out or close.
  std::optional<std::string> readBytes(std::size_t size, std::chrono::milliseconds limit = 5s) {
    Deadline deadline = after(limit);
    while (buffer_.size() < size)
      if (receiveSome(socket_.fd(), buffer_, deadline, nullptr)) return std::nullopt;
    std::string out = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return out;
  }

  // The next MQTT packet, or nullopt on time-out, close or garbage.
  std::optional<mqtt::Packet> readPacket(std::chrono::milliseconds limit = 5s) {
    Deadline deadline = after(limit);
    for (;;) {
      mqtt::DecodeResult decoded = mqtt::decodePacket(buffer_);
      if (decoded.status == mqtt::DecodeStatus::Malformed) return std::nullopt;
      if (decoded.status == mqtt::DecodeStatus::Complete) {
        buffer_.erase(0, decoded.consumed);
        return decoded.packet;
      }
      if (receiveSome(socket_.fd(), buffer_, deadline, nullptr)) return std::nullopt;
    }
  }

  // The next packet other than PINGREQ, answering every PINGREQ on the way
  // (when `answerPings`) and counting them.
  std::optional<mqtt::Packet> readPacketSkippingPings(std::chrono::milliseconds limit,
                                                      int* pings = nullptr,
                                                      bool answerPings = true) {
    Deadline deadline = after(limit);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto packet = readPacket(left);
      if (!packet || !std::holds_alternative<mqtt::Pingreq>(*packet)) return packet;
      if (pings) ++*pings;
      if (answerPings) write(mqtt::encodePingresp());
    }
  }

  // True when the client closed its side within `limit`.
  bool closedByClient(std::chrono::milliseconds limit = 5s) {
    Deadline deadline = after(limit);
    for (;;) {
      buffer_.clear();
      auto error = receiveSome(socket_.fd(), buffer_, deadline, nullptr);
      if (!error) continue;
      return *error != kTimedOutError;
    }
  }

  void close() { socket_.close(); }

  // For tests that drive the socket by hand (non-blocking); bytes already
  // read into the buffer come with it.
  int fd() const { return socket_.fd(); }
  std::string takeBuffered() { return std::exchange(buffer_, {}); }

 private:
  Socket socket_;
  std::string buffer_;
};

inline Socket listenOnLoopback(std::uint16_t port = 0) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket.fd(), 16) != 0)
    throw std::runtime_error("listen on loopback: " + errnoText(errno));
  return socket;
}

inline std::uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A port nothing listens on at the moment of asking.
inline std::uint16_t freeLoopbackPort() {
  Socket socket = listenOnLoopback();
  return localPort(socket.fd());
}

// A listening socket on 127.0.0.1 whose connections the test accepts and
// answers by hand.
class ScriptedPeer {
 public:
  ScriptedPeer() : listener_(listenOnLoopback()) {}
  std::uint16_t port() const { return localPort(listener_.fd()); }

  std::optional<PeerConnection> accept(std::chrono::milliseconds limit = 5s) {
    if (waitReady(listener_.fd(), POLLIN, after(limit), nullptr)) return std::nullopt;
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return std::nullopt;
    return PeerConnection(Socket(fd));
  }

  // Accepts and reads the CONNECT; nullopt when either does not happen.
  std::optional<std::pair<PeerConnection, mqtt::Connect>> acceptConnect(
      std::chrono::milliseconds limit = 5s) {
    auto connection = accept(limit);
    if (!connection) return std::nullopt;
    auto packet = connection->readPacket(limit);
    if (!packet || !std::holds_alternative<mqtt::Connect>(*packet)) return std::nullopt;
    return std::make_pair(std::move(*connection), std::get<mqtt::Connect>(*packet));
  }

 private:
  Socket listener_;
};

inline bool portAccepts(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A child process with its output in a file; ended by its PID.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int status = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("spawn " + argv[0] + ": " + errnoText(status));
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Exit status, or nullopt when it did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait(5s) && pid_ > 0) {
      kill(pid_, SIGKILL);
      wait(5s);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Polls until `port` accepts a connection; false after `limit`.
inline bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portAccepts(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline std::string makeTempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nas-mqtt-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + errnoText(errno));
  return pattern;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A real broker on 127.0.0.1:port, anonymous access, logging to a file.
class Mosquitto {
 public:
  explicit Mosquitto(std::uint16_t port = freeLoopbackPort())
      : directory_(makeTempDirectory()), port_(port) {
    std::ofstream(directory_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                                  << "allow_anonymous true\n"
                                                  << "user root\n"
                                                  << "persistence false\n"
                                                  << "log_dest stderr\n"
                                                  << "log_type all\n";
    start();
  }
  ~Mosquitto() {
    process_.reset();
    std::filesystem::remove_all(directory_);
  }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  std::uint16_t port() const { return port_; }
  bool running() const { return process_ != nullptr; }
  std::string log() const { return readFile(directory_ + "/mosquitto.log"); }

  void start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", directory_ + "/mosquitto.conf"},
        directory_ + "/mosquitto.log");
    if (!waitForPort(port_)) throw std::runtime_error("mosquitto did not listen: " + log());
  }
  void kill() { process_.reset(); }

  // Publishes with mosquitto_pub; true when it exited with 0.
  bool publish(const std::string& topic, const std::string& payload, int qos) {
    ChildProcess publisher({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t",
                            topic, "-m", payload, "-q", std::to_string(qos)},
                           directory_ + "/publish.log");
    return publisher.wait(10s) == 0;
  }

 private:
  std::string directory_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// A real SOCKS5 proxy on 127.0.0.1 that wants a user name and password.
class Microsocks {
 public:
  Microsocks(const std::string& username, const std::string& password)
      : directory_(makeTempDirectory()), port_(freeLoopbackPort()) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u",
                                 username, "-P", password},
        directory_ + "/microsocks.log");
    if (!waitForPort(port_)) throw std::runtime_error("microsocks did not listen");
  }
  ~Microsocks() {
    process_.reset();
    std::filesystem::remove_all(directory_);
  }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::string directory_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace nas::testing
