// One fake HTTP(S) peer on 127.0.0.1: the listening server, its thread, and
// the scripting every fake shares (answer delays, answers held back, gzip).
//
// The fakes (FakeCloud, FakeRouter, FakePortal) each own one HttpPeer,
// register their routes on server() and then call start(). A handler calls
// awaitTurn() before it answers and send() to answer. All public methods may
// be called from any thread; the destructor stops the server and returns
// within about keepAliveTimeout.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

struct PeerOptions {
  // Empty certFile: plain HTTP. Otherwise HTTPS with this certificate and key.
  std::string certFile;
  std::string keyFile;
  int port = 0;  // 0: any free port
  // Each kept-alive connection holds one thread, and so does every answer
  // held back: size for the connections a test keeps open.
  std::size_t threads = 64;
  // An idle kept-alive connection holds a thread this long, and stop() may
  // wait that long for it.
  std::chrono::seconds keepAliveTimeout{2};
};

// Answers that send() writes are gzip-compressed only when setGzip(true);
// the server's own compression never applies (see send()).
class HttpPeer {
 public:
  explicit HttpPeer(PeerOptions options);
  ~HttpPeer();

  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Routes are registered here before start().
  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1 and starts serving. Throws std::runtime_error when the
  // port cannot be bound.
  void start();

  // Releases every held answer, stops accepting and waits for the server
  // thread. Idempotent. beginStop() does the first two only, so that several
  // peers can wind down together before each is joined.
  void beginStop();
  void stop();

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http(s)://127.0.0.1:PORT"
  std::string baseUrl() const;

  void setGzip(bool on);
  bool gzip() const;

  // Over HTTPS: the certificate and key of the handshakes from now on (call
  // it while no handshake is under way). Throws std::runtime_error when the
  // files do not load or the peer is plain HTTP.
  void replaceCertificate(const std::string& certFile, const std::string& keyFile);

  // Scripting per exchange. `exchange` is a name the owning fake gives its
  // exchanges ("login", "ppp_online/kick", ...); "*" applies to all of them.
  // A delay is waited before answering; a held exchange is answered only
  // when released (setNeverAnswer(..., false)) or when the peer stops.
  void setDelay(const std::string& exchange, std::chrono::milliseconds delay);
  void setNeverAnswer(const std::string& exchange, bool on);

  // Number of requests currently held back by setNeverAnswer.
  std::size_t heldCount() const;
  // Waits (bounded) until at least `count` requests are held back.
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;

  // Answers the next `times` requests of the exchange with a redirect: the
  // status and a Location header, no body. They are recorded as usual.
  void redirectNext(const std::string& exchange, int status, std::string location, int times = 1);

  // Called by a handler before it answers: applies delay and hold. Returns
  // false when the peer is stopping; the handler should then give up.
  bool awaitTurn(const std::string& exchange);

  // Called by a handler after awaitTurn(): answers with a redirect scripted
  // for the exchange and returns true, or returns false when none is due.
  bool answeredWithRedirect(const std::string& exchange, httplib::Response& res);

  // Writes the answer body with `contentType`. The server compresses bodies
  // of some content types by itself when the client accepts gzip; to keep the
  // choice here, bodies go out under content types it leaves alone (a
  // parameter such as "; charset=utf-8" is enough) and are compressed here.
  void send(httplib::Response& res, int status, std::string body,
            const std::string& contentType = "application/json; charset=utf-8");

 private:
  std::chrono::milliseconds delayFor(const std::string& exchange) const;
  bool heldNow(const std::string& exchange) const;

  std::unique_ptr<httplib::Server> server_;
  // The listening socket, as the server made it (set while binding).
  int listenFd_ = -1;
  bool tls_ = false;
  PeerOptions options_;
  int port_ = 0;
  std::thread thread_;
  std::mutex joinMutex_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool gzip_ = false;
  std::size_t held_ = 0;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, bool> neverAnswer_;
  struct Redirect {
    int status = 302;
    std::string location;
    int timesLeft = 0;
  };
  std::map<std::string, Redirect> redirects_;
};

}  // namespace sim
