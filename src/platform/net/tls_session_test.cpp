#include "platform/net/tls_session.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/net/tcp_connect.h"
#include "sim/test_ca.h"
#include "tests/support/environment_guard.h"
#include "tests/support/mqtt_test_peers.h"
#include "tests/support/net.h"

namespace nas {
namespace {

using namespace std::chrono_literals;

// A TLS server on 127.0.0.1 for one connection, run by `script` on a thread
// of its own with a blocking socket and OpenSSL's own calls.
class TlsServer {
 public:
  TlsServer(const sim::TestCertificates& certificates, std::function<void(SSL*)> script)
      : listener_(testing::listenOnLoopback()) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, certificates.serverCertFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, certificates.serverKeyFile.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this, script = std::move(script)] {
      if (waitReady(listener_.fd(), POLLIN, testing::after(10s), nullptr)) return;
      Socket client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;
      timeval limit{.tv_sec = 10, .tv_usec = 0};
      setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client.fd());
      if (SSL_accept(ssl) == 1) script(ssl);
      SSL_free(ssl);
    });
  }
  ~TlsServer() {
    thread_.join();
    SSL_CTX_free(context_);
  }
  std::uint16_t port() const { return testing::localPort(listener_.fd()); }

 private:
  Socket listener_;
  SSL_CTX* context_;
  std::thread thread_;
};

std::string readExactly(SSL* ssl, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    int n = SSL_read(ssl, out.data() + got, static_cast<int>(size - got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void writeAll(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = sim::makeTestCertificates(directory_.path());
    environment_.set("SSL_CERT_FILE", certificates_.caFile);
  }

  // A connected socket and the handshake over it.
  TlsHandshakeResult handshake(std::uint16_t port, const std::string& host, Socket& socket,
                               std::chrono::milliseconds limit = 5s) {
    TcpConnectResult tcp = tcpConnect("127.0.0.1", port, testing::after(5s), nullptr);
    EXPECT_TRUE(tcp.socket.valid()) << tcp.error;
    socket = std::move(tcp.socket);
    return tlsHandshake(socket.fd(), host, testing::after(limit), nullptr);
  }

  testing::EnvironmentGuard environment_;
  nas::testing::TempDir directory_{"nas-tls-session-"};
  sim::TestCertificates certificates_;
};

// The reader waits for the server with no deadline while the writer sends:
// the write must not wait for the read, and the read gets the answer the
// write asked for.
TEST_F(TlsSessionTest, BlockedReaderDoesNotHoldUpTheWriter) {
  TlsServer server(certificates_, [](SSL* ssl) {
    if (readExactly(ssl, 4) == "ping") writeAll(ssl, "pong");
  });
  Socket socket;
  TlsHandshakeResult tls = handshake(server.port(), "127.0.0.1", socket);
  ASSERT_TRUE(tls.session) << tls.error;

  std::string received;
  std::optional<std::string> readError;
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    reading = true;
    readError = tls.session->receiveSome(received, std::nullopt, nullptr);
  });
  while (!reading) std::this_thread::yield();
  EXPECT_EQ(tls.session->sendAll("ping", testing::after(5s), nullptr), std::nullopt);
  reader.join();
  EXPECT_EQ(readError, std::nullopt);
  EXPECT_EQ(received, "pong");
}

// Megabytes both ways at once: the server takes a piece and sends a piece
// in turn, so the client's reader and writer each wait for the socket while
// the other one calls into the session.
TEST_F(TlsSessionTest, LargeTransfersBothWaysAtOnce) {
  const std::string upload(4 << 20, 'u');
  const std::string download(4 << 20, 'd');
  std::atomic<bool> uploadArrived{false};
  std::optional<TlsServer> server(std::in_place, certificates_, [&](SSL* ssl) {
    constexpr std::size_t kPiece = 64 << 10;
    std::string got;
    for (std::size_t sent = 0; sent < download.size() || got.size() < upload.size();) {
      if (got.size() < upload.size()) {
        std::string piece = readExactly(ssl, std::min(kPiece, upload.size() - got.size()));
        if (piece.empty()) return;  // closed or 10 s without a byte
        got += piece;
      }
      if (sent < download.size()) {
        writeAll(ssl, download.substr(sent, kPiece));
        sent += kPiece;
      }
    }
    uploadArrived = got == upload;
  });
  Socket socket;
  TlsHandshakeResult tls = handshake(server->port(), "localhost", socket);
  ASSERT_TRUE(tls.session) << tls.error;

  std::string received;
  std::thread reader([&] {
    while (received.size() < download.size())
      if (tls.session->receiveSome(received, testing::after(20s), nullptr)) return;
  });
  EXPECT_EQ(tls.session->sendAll(upload, testing::after(20s), nullptr), std::nullopt);
  reader.join();
  EXPECT_TRUE(received == download) << received.size() << " bytes received";
  server.reset();  // its script has ended
  EXPECT_TRUE(uploadArrived);
}

TEST_F(TlsSessionTest, AddressIsVerifiedAsAnAddress) {
  sim::TestCertificates elsewhere =
      sim::makeServerCertificate(certificates_, directory_.path(), "elsewhere",
                                 {.subjectAltName = "DNS:localhost,IP:192.0.2.7"});
  TlsServer server(elsewhere, [](SSL*) {});
  Socket socket;
  TlsHandshakeResult tls = handshake(server.port(), "127.0.0.1", socket);
  EXPECT_FALSE(tls.session);
  EXPECT_EQ(tls.error, "certificate of 127.0.0.1 refused: wrong name (IP address mismatch)");
  ASSERT_TRUE(tls.refusal);
  EXPECT_EQ(tls.refusal->reason, CertificateRefusalReason::kWrongName);
  EXPECT_EQ(tls.refusal->peer, "127.0.0.1");
}

// Verifying nothing, the handshake comes about with a certificate of
// another CA and another name, and shows that certificate.
TEST_F(TlsSessionTest, UnverifiedHandshakeShowsTheCertificateOfAnyPeer) {
  nas::testing::TempDir otherDirectory("nas-tls-other-");
  sim::TestCertificates other = sim::makeTestCertificates(otherDirectory.path(), "another CA");
  sim::TestCertificates elsewhere = sim::makeServerCertificate(
      other, otherDirectory.path(), "elsewhere", {.subjectAltName = "DNS:elsewhere.example"});
  // Until the client's close_notify.
  TlsServer server(elsewhere, [](SSL* ssl) { readExactly(ssl, 1); });
  TcpConnectResult tcp = tcpConnect("127.0.0.1", server.port(), testing::after(5s), nullptr);
  ASSERT_TRUE(tcp.socket.valid()) << tcp.error;
  TlsHandshakeResult tls = tlsHandshake(tcp.socket.fd(), "127.0.0.1", testing::after(5s), nullptr,
                                        TlsVerification::kNone);
  ASSERT_TRUE(tls.session) << tls.error;
  const std::string der = tls.session->peerCertificateDer();
  EXPECT_FALSE(der.empty());
  // DER: a SEQUENCE with a two-byte length.
  EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  tls.session->closeNotify(testing::after(5s));
}

// A peer that accepts the connection and never answers the handshake.
TEST_F(TlsSessionTest, SilentPeerFailsTheHandshakeAtTheDeadline) {
  testing::ScriptedPeer peer;
  Socket socket;
  auto started = std::chrono::steady_clock::now();
  TlsHandshakeResult tls = handshake(peer.port(), "127.0.0.1", socket, 300ms);
  EXPECT_FALSE(tls.session);
  EXPECT_EQ(tls.error, "handshake with 127.0.0.1 failed: i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

}  // namespace
}  // namespace nas
