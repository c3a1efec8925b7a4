// An HTTP(S) server for the HTTP client's tests: an httplib server on
// 127.0.0.1 on a thread of its own for one test, which remembers the client
// connections its requests came over, and a log of what its handlers saw.
//
// Header-only, included by the tests alone. A TestServer belongs to the test
// that made it; a RequestLog may be added to from the server's threads.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nas::testing {

using namespace std::chrono_literals;

// An httplib server on 127.0.0.1 that runs on its own thread for one test and
// remembers which client connections (remote ports) its requests came over.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(100000);
    server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.insert(request.remote_port);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server_->is_running());
  }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& host,
                  const std::string& path) const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::size_t connectionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::set<int> connections_;
};

// What a handler saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class RequestLog {
 public:
  void add(const httplib::Request& request) {
    SeenRequest seen{request.method, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers) {
      // httplib's own bookkeeping, not sent by the client
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT")
        continue;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers.emplace(lower, value);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(seen));
  }
  std::vector<SeenRequest> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};
}  // namespace nas::testing
