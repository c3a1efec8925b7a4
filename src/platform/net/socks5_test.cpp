#include "platform/net/socks5.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/bytes.h"
#include "tests/support/mqtt_test_peers.h"

namespace nas {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

using testing::bytes;

TEST(Socks5MessagesTest, Requests) {
  EXPECT_EQ(socks5::greeting(false), bytes({0x05, 0x01, 0x00}));
  EXPECT_EQ(socks5::greeting(true), bytes({0x05, 0x02, 0x00, 0x02}));
  EXPECT_EQ(socks5::userPasswordRequest("ab", "c"), bytes({0x01, 0x02, 'a', 'b', 0x01, 'c'}));
  EXPECT_EQ(socks5::userPasswordRequest("", "c"), std::nullopt);
  EXPECT_EQ(socks5::userPasswordRequest(std::string(256, 'u'), "c"), std::nullopt);
  EXPECT_EQ(socks5::connectRequest("broker.example", 1883),
            bytes({0x05, 0x01, 0x00, 0x03, 14,  'b', 'r', 'o', 'k',  'e', 'r',
                   '.',  'e',  'x',  'a',  'm', 'p', 'l', 'e', 0x07, 0x5B}));
  EXPECT_EQ(socks5::connectRequest("127.0.0.1", 80),
            bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}));
  std::string v6 = bytes({0x05, 0x01, 0x00, 0x04}) + std::string(15, '\0') + bytes({1, 0x07, 0x5B});
  EXPECT_EQ(socks5::connectRequest("::1", 1883), v6);
  EXPECT_EQ(socks5::connectRequest("[::1]", 1883), v6);
  EXPECT_EQ(socks5::connectRequest(std::string(256, 'h'), 1883), std::nullopt);
}

TEST(Socks5RepliesTest, MethodAndAuth) {
  using socks5::ParseStatus;
  EXPECT_EQ(socks5::parseMethodReply("").status, ParseStatus::NeedMore);
  EXPECT_EQ(socks5::parseMethodReply(bytes({0x05})).status, ParseStatus::NeedMore);
  EXPECT_EQ(socks5::parseMethodReply(bytes({0x04, 0x00})).status, ParseStatus::Malformed);
  auto method = socks5::parseMethodReply(bytes({0x05, 0x02}));
  EXPECT_EQ(method.status, ParseStatus::Complete);
  EXPECT_EQ(method.method, 0x02);
  EXPECT_EQ(socks5::parseAuthReply(bytes({0x01})).status, ParseStatus::NeedMore);
  EXPECT_EQ(socks5::parseAuthReply(bytes({0x05, 0x00})).status, ParseStatus::Malformed);
  EXPECT_TRUE(socks5::parseAuthReply(bytes({0x01, 0x00})).accepted);
  EXPECT_FALSE(socks5::parseAuthReply(bytes({0x01, 0x01})).accepted);
}

TEST(Socks5RepliesTest, ConnectReplyOfEveryAddressType) {
  using socks5::ParseStatus;
  struct Case {
    std::string input;
    ParseStatus status;
    std::uint8_t code;
    std::string host;
    std::uint16_t port;
    std::size_t size;
  } cases[] = {
      {bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x04, 0x38}), ParseStatus::Complete, 0, "10.1.2.3", 1080,
       10},
      {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), ParseStatus::Complete, 5, "0.0.0.0", 0, 10},
      {bytes({5, 0, 0, 3, 3, 'a', '.', 'b', 0, 80}) + "extra", ParseStatus::Complete, 0, "a.b", 80,
       10},
      {bytes({5, 0, 0, 3, 0, 0, 80}), ParseStatus::Complete, 0, "", 80, 7},
      {bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 1}), ParseStatus::Complete, 0,
       "::1", 1, 22},
      {bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x04}), ParseStatus::NeedMore, 0xFF, "", 0, 0},
      {bytes({5, 0, 0, 3, 10, 'a'}), ParseStatus::NeedMore, 0xFF, "", 0, 0},
      {bytes({5, 0, 0}), ParseStatus::NeedMore, 0xFF, "", 0, 0},
      {bytes({4}), ParseStatus::Malformed, 0xFF, "", 0, 0},
      {bytes({4, 0, 0, 1, 1, 1, 1, 1, 0, 0}), ParseStatus::Malformed, 0xFF, "", 0, 0},
      {bytes({5, 0, 0, 2, 1, 1, 1, 1, 0, 0}), ParseStatus::Malformed, 0xFF, "", 0, 0},
  };
  for (const Case& c : cases) {
    socks5::ConnectReply reply = socks5::parseConnectReply(c.input);
    SCOPED_TRACE(c.host + "/" + std::to_string(c.input.size()));
    EXPECT_EQ(reply.status, c.status);
    if (c.status != ParseStatus::Complete) continue;
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.boundHost, c.host);
    EXPECT_EQ(reply.boundPort, c.port);
    EXPECT_EQ(reply.size, c.size);
  }
  EXPECT_EQ(socks5::replyCodeText(5), "connection refused");
  EXPECT_EQ(socks5::replyCodeText(1), "general SOCKS server failure");
}

SocksProxy aliceCredentials() {
  SocksProxy proxy;
  proxy.username = "alice";
  proxy.password = "s3cret";
  return proxy;
}

TEST(Socks5ExchangeTest, UserPasswordThenDomainConnect) {
  testing::ScriptedExchange exchange;
  auto result = exchange.run(aliceCredentials(), "broker.example", 1883, 4);
  auto peer = exchange.proxy.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->readBytes(4), bytes({5, 2, 0, 2}));
  peer->write(bytes({5, 2}));
  EXPECT_EQ(peer->readBytes(14), bytes({1, 5}) + "alice" + bytes({6}) + "s3cret");
  peer->write(bytes({1, 0}));
  EXPECT_EQ(peer->readBytes(21), socks5::connectRequest("broker.example", 1883));
  // A reply with a domain as the bound address, followed at once by the
  // tunnelled peer's first bytes, which the exchange must leave unread.
  peer->write(bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 1}) + "MQTT");
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  testing::ExchangeOutcome outcome = result.get();
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.next, "MQTT");
}

TEST(Socks5ExchangeTest, NoAuthWhenTheUrlHasNoUser) {
  testing::ScriptedExchange exchange;
  auto result = exchange.run({}, "::1", 1883);
  auto peer = exchange.proxy.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->readBytes(3), bytes({5, 1, 0}));
  peer->write(bytes({5, 0}));
  EXPECT_EQ(peer->readBytes(22), socks5::connectRequest("::1", 1883));
  peer->write(bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 0}));
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().error, std::nullopt);
}

TEST(Socks5ExchangeTest, FailuresNameTheReasonAndNoCredentials) {
  struct Case {
    const char* what;
    std::string methodReply;  // "" closes instead
    std::string authReply;
    std::string connectReply;
    std::string expected;
  } cases[] = {
      {"no acceptable method", bytes({5, 0xFF}), "", "",
       "socks connect failed: no acceptable authentication method"},
      {"auth refused", bytes({5, 2}), bytes({1, 1}), "",
       "socks connect failed: authentication failed"},
      {"connect refused", bytes({5, 2}), bytes({1, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       "socks connect failed: connection refused"},
      {"host unreachable", bytes({5, 0}), "", bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}),
       "socks connect failed: host unreachable"},
      {"bad version", bytes({4, 0}), "", "", "socks connect failed: malformed method reply"},
      {"unknown method", bytes({5, 1}), "", "",
       "socks connect failed: unsupported authentication method 1"},
      {"proxy closes", "", "", "", "socks connect failed: EOF"},
      {"bad address type", bytes({5, 0}), "", bytes({5, 0, 0, 9, 0}),
       "socks connect failed: malformed connect reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScriptedExchange exchange;
    auto result = exchange.run(aliceCredentials(), "broker.example", 1883);
    auto peer = exchange.proxy.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->readBytes(4));
    if (c.methodReply.empty()) {
      peer->close();
    } else {
      peer->write(c.methodReply);
      if (!c.authReply.empty()) {
        ASSERT_TRUE(peer->readBytes(14));
        peer->write(c.authReply);
      }
      if (!c.connectReply.empty()) {
        ASSERT_TRUE(peer->readBytes(21));
        peer->write(c.connectReply);
      }
    }
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    std::optional<std::string> error = result.get().error;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.expected);
    EXPECT_EQ(error->find("alice"), std::string::npos);
    EXPECT_EQ(error->find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace nas
