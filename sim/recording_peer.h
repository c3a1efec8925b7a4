// A peer at an origin of its own, for what must not reach it: it records
// every request it receives, whatever the method and path, and answers each
// with one scripted answer. Tests point redirects at it and look at what
// arrived.
//
// Has internal synchronization: scripting and inspection may be called from
// any thread while the agent is talking to it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim/http_peer.h"
#include "sim/received_request.h"
#include "sim/recorder.h"
#include "sim/test_ca.h"

namespace sim {

class RecordingPeer {
 public:
  // Plain HTTP when `certificates` is null.
  explicit RecordingPeer(const TestCertificates* certificates = nullptr, PeerOptions options = {});
  ~RecordingPeer();

  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;

  // "http(s)://HOST:PORT"; the test certificate also names "localhost", so
  // that name makes another host for the agent over TLS as well.
  std::string baseUrl(const std::string& host = "127.0.0.1") const;
  int port() const { return peer_.port(); }

  // What every request gets; until set: status 200 and an empty JSON object.
  void setAnswer(int status, std::vector<std::pair<std::string, std::string>> headers,
                 std::string body);

  std::vector<ReceivedRequest> requests() const { return requests_.snapshot(); }
  std::size_t requestCount() const { return requests_.size(); }
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return requests_.waitForCount(count, timeout);
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mutex_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_ = "{}";
  Recorder<ReceivedRequest> requests_;
  HttpPeer peer_;  // last: stopped before the state its handlers use goes away
};

}  // namespace sim
