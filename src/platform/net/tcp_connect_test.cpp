/*
 * Exercises tcpConnect against real loopback sockets: a peer that accepts, a port that refuses,
 * and a listener that lets the connect hang. The first two tests need one call each. The hanging
 * case rests on a fixture that fills the listener's queue first, after which one test lets the
 * deadline pass and the other cancels from outside.
 */
#include "platform/net/tcp_connect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "tests/support/mqtt_test_peers.h"

namespace nas {
namespace {

using namespace std::chrono_literals;

TEST(TcpConnectTest, ConnectsByNameAndByLiteral) {
  testing::ScriptedPeer peer;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    TcpConnectResult result = tcpConnect(host, peer.port(), testing::after(5s), nullptr);
    // localhost may come as ::1 first, where nothing listens: the next
    // address must then be tried.
    EXPECT_TRUE(result.socket.valid()) << host << ": " << result.error;
    // Accepting here shows that the connection reached this peer, and takes it off the queue
    // before the next host is tried.
    EXPECT_TRUE(peer.accept()) << host;
  }
}

TEST(TcpConnectTest, RefusedNamesTheAddress) {
  std::uint16_t port = testing::freeLoopbackPort();
  TcpConnectResult result = tcpConnect("127.0.0.1", port, testing::after(5s), nullptr);
  EXPECT_FALSE(result.socket.valid());
  EXPECT_EQ(result.error,
            "connect 127.0.0.1:" + std::to_string(port) + ": " + errnoText(ECONNREFUSED));
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it hangs until the limit or a cancel ends it.
class FullBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = testing::listenOnLoopback();
    ASSERT_EQ(listen(listener.fd(), 0), 0);
    port = testing::localPort(listener.fd());
    // Nothing accepts here, so the first filler that fails within 300 ms is taken as the sign that
    // the queue is full. Four successes mean the hang cannot be staged, and the test is skipped.
    for (int i = 0; i < 4; ++i) {
      TcpConnectResult filler = tcpConnect("127.0.0.1", port, testing::after(300ms), nullptr);
      if (!filler.socket.valid()) return;
      fillers.push_back(std::move(filler.socket));
    }
    GTEST_SKIP() << "the kernel kept accepting connections";
  }
  Socket listener;
  std::uint16_t port = 0;
  // Kept open until the fixture goes, so that the queue stays full during the test.
  std::vector<Socket> fillers;
};

TEST_F(FullBacklogTest, TimesOutAtTheDeadline) {
  TcpConnectResult result = tcpConnect("127.0.0.1", port, testing::after(300ms), nullptr);
  EXPECT_FALSE(result.socket.valid());
  EXPECT_EQ(result.error, "connect 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
}

TEST_F(FullBacklogTest, CancelEndsAWaitWithoutDeadline) {
  CancelSignal cancel;
  // std::launch::async is needed: a deferred call would not start, and wait_for would report
  // deferred instead of timeout.
  auto result = std::async(std::launch::async,
                           [&] { return tcpConnect("127.0.0.1", port, std::nullopt, &cancel); });
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  cancel.cancel();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().error, "connect 127.0.0.1:" + std::to_string(port) + ": cancelled");
}

}  // namespace
}  // namespace nas
