#include "ctl/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port from `source` (any address of the
// loopback range); -1 when none.
int connectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed `fd` (or reset it) within `wait`.
bool closedWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

// One GET from `source`, read to the end of the answer (the request asks for
// the connection to be closed); nothing when no whole answer came in `wait`.
std::optional<std::string> get(const char* source, int port, const std::string& path,
                               std::chrono::milliseconds wait) {
  const int fd = connectFrom(source, port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + wait;
  std::string answer;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      close(fd);
      return std::nullopt;
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  return answer;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    createDeviceIndexes(agent_.table);
    agent_.table.update("test: store", [](DeviceTable::Transaction& tx) {
      for (const char* mac : {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"})
        tx.storeDevice(mac,
                       Device{true, true, "alice", "10.0.0.1", mac, "pw", "2199-01-01 00:00:00"});
      return true;
    });
    ASSERT_EQ(server_->start("127.0.0.1", static_cast<std::uint16_t>(port_)), std::nullopt);
  }

  // Holds the table, as an event's kicks on a router that does not answer
  // do, until release().
  void holdTable() {
    held_ = std::thread([this] {
      agent_.table.update("event: kicks", [this](DeviceTable::Transaction&) {
        holding_.set_value();
        release_.get_future().wait();
        return true;
      });
    });
    holding_.get_future().wait();
  }
  void release() {
    release_.set_value();
    held_.join();
  }

  Agent agent_{Config{}};
  ProgressWatch progress_{agent_.table, kDefaultProgressBound};
  const int port_ = nas::testing::freePort();
  std::unique_ptr<MetricsServer> server_ = std::make_unique<MetricsServer>(agent_, progress_);
  std::promise<void> holding_, release_;
  std::thread held_;
};

// A held table is not waited for: every scrape answers at once with the
// figures last counted, marked so, and /healthz never waits behind them.
TEST_F(MetricsServerTest, AHeldTableIsNotWaitedFor) {
  std::optional<std::string> fresh = get("127.0.0.1", port_, "/metrics", 5s);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->find("\nnas_agent_devices 3\n"), std::string::npos) << *fresh;
  EXPECT_NE(fresh->find("\nnas_agent_devices_stale 0\n"), std::string::npos) << *fresh;

  holdTable();
  // One thread serves every connection: scrapes that each waited for the
  // table would put /healthz seconds behind them.
  std::vector<std::future<std::optional<std::string>>> scrapes;
  for (int i = 0; i < 3; ++i)
    scrapes.push_back(
        std::async(std::launch::async, [&] { return get("127.0.0.1", port_, "/metrics", 5s); }));
  std::this_thread::sleep_for(50ms);  // the scrapes ahead of /healthz, most of the time
  std::optional<std::string> health = get("127.0.0.2", port_, "/healthz", 2s);
  ASSERT_TRUE(health) << "/healthz waited";
  EXPECT_NE(health->find("\r\n\r\nok\n"), std::string::npos) << *health;
  for (auto& scrape : scrapes) {
    std::optional<std::string> held = scrape.get();
    ASSERT_TRUE(held);
    EXPECT_NE(held->find("\nnas_agent_devices 3\n"), std::string::npos) << *held;
    EXPECT_NE(held->find("\nnas_agent_devices_online 3\n"), std::string::npos) << *held;
    EXPECT_NE(held->find("\nnas_agent_devices_stale 1\n"), std::string::npos) << *held;
  }
  release();
  fresh = get("127.0.0.1", port_, "/metrics", 5s);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->find("\nnas_agent_devices_stale 0\n"), std::string::npos) << *fresh;
}

// Clients that send a header line every second never go idle, yet hold a
// place no longer than the deadline; no more than four come from one
// address, so a scrape from another gets in at once.
TEST_F(MetricsServerTest, SlowClientsHoldNoPlaceForLong) {
  std::vector<int> slow;
  for (unsigned i = 0; i < kMostMetricsConnections; ++i) {
    slow.push_back(connectFrom("127.0.0.1", port_));
    ASSERT_GE(slow.back(), 0);
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL);
  }
  const auto opened = Clock::now();
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string line = "X-Slow: a\r\n";
    while (trickling) {
      for (int fd : slow) send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(1s);
    }
  });
  std::optional<std::string> scrape = get("127.0.0.2", port_, "/metrics", 3s);
  ASSERT_TRUE(scrape) << "no place for a scrape from another address";
  EXPECT_EQ(scrape->rfind("HTTP/1.1 200", 0), 0u) << *scrape;

  std::size_t turnedAway = 0;
  for (int fd : slow)
    if (closedWithin(fd, 10ms)) ++turnedAway;
  EXPECT_EQ(turnedAway, kMostMetricsConnections - kMostMetricsConnectionsPerAddress);
  for (int fd : slow) EXPECT_TRUE(closedWithin(fd, 10s)) << "a slow client was kept";
  EXPECT_GE(Clock::now() - opened, kMetricsRequestSeconds - 1s);
  trickling = false;
  trickle.join();
  for (int fd : slow) close(fd);
  EXPECT_TRUE(get("127.0.0.1", port_, "/healthz", 5s));
}

}  // namespace
}  // namespace nas
