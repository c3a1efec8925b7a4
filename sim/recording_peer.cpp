/*
 * Answers GET, POST, PUT and DELETE on any path through one handler, which records the request and
 * then sends the answer last scripted. The scripted status, headers and body share one mutex,
 * while the request list does its own locking.
 */
#include "sim/recording_peer.h"

namespace sim {

RecordingPeer::RecordingPeer(const TestCertificates* certificates, PeerOptions options)
    : peer_([&] {
        // Fills in the certificate paths before peer_ is built, as it takes its options at
        // construction.
        if (certificates != nullptr) {
          options.certFile = certificates->serverCertFile;
          options.keyFile = certificates->serverKeyFile;
        }
        return options;
      }()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  peer_.server().Get(".*", handler);
  peer_.server().Post(".*", handler);
  peer_.server().Put(".*", handler);
  peer_.server().Delete(".*", handler);
  peer_.start();
}

RecordingPeer::~RecordingPeer() { peer_.stop(); }

std::string RecordingPeer::baseUrl(const std::string& host) const {
  return std::string(peer_.tls() ? "https" : "http") + "://" + host + ":" +
         std::to_string(peer_.port());
}

void RecordingPeer::setAnswer(int status, std::vector<std::pair<std::string, std::string>> headers,
                              std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  headers_ = std::move(headers);
  body_ = std::move(body);
}

void RecordingPeer::handle(const httplib::Request& req, httplib::Response& res) {
  // Recorded before awaitTurn, so a request that gets no scripted answer still shows in
  // requests().
  requests_.add(ReceivedRequest::from(req));
  if (!peer_.awaitTurn("*")) return;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  {
    // Copying under one lock keeps the three parts from the same setAnswer call, and sending
    // happens after it is released.
    std::lock_guard lock(mutex_);
    status = status_;
    headers = headers_;
    body = body_;
  }
  for (const auto& [name, value] : headers) res.set_header(name, value);
  peer_.send(res, status, std::move(body));
}

}  // namespace sim
