#include "sim/http_peer.h"

#include <sys/socket.h>

#include <stdexcept>

#include "sim/gzip.h"

namespace sim {

HttpPeer::HttpPeer(PeerOptions options) : options_(std::move(options)) {
  if (options_.certFile.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    tls_ = true;
    server_ =
        std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("sim: cannot load server certificate");
  }
  const std::size_t threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Without it a kept-alive request waits for delayed ACKs (some 40 ms).
  server_->set_tcp_nodelay(true);
  // The default of 5 would force a new TLS handshake every five requests.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(options_.keepAliveTimeout.count());
  // The server listens with a backlog of 5: more clients connecting at once
  // (a portal sweep opens 8 connections together) overflow it, and a
  // dropped SYN costs its client a second before the retry. The socket is
  // taken note of here and given a real backlog once bound.
  server_->set_socket_options([this](socket_t fd) {
    httplib::default_socket_options(fd);
    listenFd_ = fd;
  });
}

namespace {
constexpr int kListenBacklog = 128;
}  // namespace

HttpPeer::~HttpPeer() { stop(); }

void HttpPeer::start() {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("sim: cannot bind 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      throw std::runtime_error("sim: cannot bind 127.0.0.1:" + std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  // Listening again on a listening socket only changes its backlog.
  if (listenFd_ < 0 || ::listen(listenFd_, kListenBacklog) != 0)
    throw std::runtime_error("sim: cannot raise the listen backlog");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a peer stopped right
  // after start() would never end: wait for the loop (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) throw std::runtime_error("sim: server did not start");
}

void HttpPeer::beginStop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) server_->stop();
}

void HttpPeer::stop() {
  beginStop();
  // Not mutex_: the handlers being released need it to finish.
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

std::string HttpPeer::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpPeer::replaceCertificate(const std::string& certFile, const std::string& keyFile) {
  auto* tls = dynamic_cast<httplib::SSLServer*>(server_.get());
  if (tls == nullptr) throw std::runtime_error("sim: a plain HTTP peer has no certificate");
  SSL_CTX* context = tls->ssl_context();
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1)
    throw std::runtime_error("sim: cannot load the replacement certificate");
}

void HttpPeer::setGzip(bool on) {
  std::lock_guard lock(mutex_);
  gzip_ = on;
}

bool HttpPeer::gzip() const {
  std::lock_guard lock(mutex_);
  return gzip_;
}

void HttpPeer::setDelay(const std::string& exchange, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    delays_[exchange] = delay;
  }
  changed_.notify_all();
}

void HttpPeer::setNeverAnswer(const std::string& exchange, bool on) {
  {
    std::lock_guard lock(mutex_);
    neverAnswer_[exchange] = on;
  }
  changed_.notify_all();
}

std::size_t HttpPeer::heldCount() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool HttpPeer::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

std::chrono::milliseconds HttpPeer::delayFor(const std::string& exchange) const {
  auto found = delays_.find(exchange);
  if (found != delays_.end() && found->second.count() > 0) return found->second;
  found = delays_.find("*");
  return found != delays_.end() ? found->second : std::chrono::milliseconds(0);
}

bool HttpPeer::heldNow(const std::string& exchange) const {
  auto found = neverAnswer_.find(exchange);
  if (found != neverAnswer_.end() && found->second) return true;
  found = neverAnswer_.find("*");
  return found != neverAnswer_.end() && found->second;
}

bool HttpPeer::awaitTurn(const std::string& exchange) {
  std::unique_lock lock(mutex_);
  const auto delay = delayFor(exchange);
  if (delay.count() > 0) {
    changed_.wait_for(lock, delay, [&] { return stopping_; });
  }
  if (!stopping_ && heldNow(exchange)) {
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || !heldNow(exchange); });
    --held_;
  }
  return !stopping_;
}

void HttpPeer::redirectNext(const std::string& exchange, int status, std::string location,
                            int times) {
  std::lock_guard lock(mutex_);
  redirects_[exchange] = Redirect{status, std::move(location), times};
}

bool HttpPeer::answeredWithRedirect(const std::string& exchange, httplib::Response& res) {
  Redirect redirect;
  {
    std::lock_guard lock(mutex_);
    auto found = redirects_.find(exchange);
    if (found == redirects_.end() || found->second.timesLeft <= 0) return false;
    --found->second.timesLeft;
    redirect = found->second;
  }
  res.status = redirect.status;
  res.set_header("Location", redirect.location);
  return true;
}

void HttpPeer::send(httplib::Response& res, int status, std::string body,
                    const std::string& contentType) {
  res.status = status;
  if (gzip()) {
    body = gzipCompress(body);
    res.set_header("Content-Encoding", "gzip");
  }
  res.set_content(std::move(body), contentType.c_str());
}

}  // namespace sim
