// A fake cloud management service: the HTTPS client-list endpoint
// GET "/callback/client", answering what the test scripted and recording
// every request.
//
// Has internal synchronization: scripting and inspection may be called from
// any thread while the agent is talking to it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/http_peer.h"
#include "sim/received_request.h"
#include "sim/recorder.h"
#include "sim/test_ca.h"

namespace sim {

struct CloudClient {
  std::string name;
  std::string password;
  std::string expiredAt;  // "YYYY-MM-DD HH:MM:SS" in the service's zone
  std::vector<std::string> macs;
  // Writes a one-element `macs` as a bare JSON text instead of an array.
  bool macAsText = false;
};

// The expiry text for `fromNow` after the current time, in the service's
// zone (UTC+8), e.g. "2031-05-04 12:00:00".
std::string expiryText(std::chrono::seconds fromNow);

class FakeCloud {
 public:
  explicit FakeCloud(const TestCertificates& certificates, PeerOptions options = {});
  ~FakeCloud();

  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string baseUrl() const { return peer_.baseUrl(); }  // "https://127.0.0.1:PORT"
  int port() const { return peer_.port(); }

  // The answer is {"code":CODE,"msg":...,"data":[clients...]}. Until
  // scripted otherwise: code 200 and no clients.
  // Sets the clients and code 200, and drops a raw body set before.
  void setClients(std::vector<CloudClient> clients);
  // Keeps the clients; changes only the code.
  void setCode(int code);
  // The code as raw JSON, e.g. "\"200\"" (a text) or "null".
  void setCodeJson(std::string rawJson);
  // Answers exactly these bytes instead (garbage, truncated JSON, ...);
  // std::nullopt returns to the scripted JSON answer.
  void setRawBody(std::optional<std::string> body);
  void setHttpStatus(int status);  // default 200; the agent should not care
  // Answers carry a Date header this far from the real time (a cloud whose
  // clock differs from the agent's host); std::nullopt sends none (the
  // default).
  void setDateOffset(std::optional<std::chrono::seconds> offset);
  // Answers carry exactly this Date header instead (a year no clock shows);
  // std::nullopt returns to the offset.
  void setDateText(std::optional<std::string> text);

  // Answers the next `times` requests with a redirect (status, Location).
  void redirectNext(int status, std::string location, int times = 1) {
    peer_.redirectNext("client", status, std::move(location), times);
  }

  void setGzip(bool on) { peer_.setGzip(on); }
  void setDelay(std::chrono::milliseconds delay) { peer_.setDelay("*", delay); }
  // Accepts requests and holds them until released or until the cloud stops.
  void setNeverAnswer(bool on) { peer_.setNeverAnswer("*", on); }
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    return peer_.waitForHeld(count, timeout);
  }

  // The answer carries the clients as they stood when the request arrived,
  // not when it goes out after a delay: a slow answer then races the change
  // events sent meanwhile, as a real service's would.
  void setAnswerAsOfArrival(bool on);
  // Called as each client-list answer goes out, with its HTTP status,
  // whether it was the scripted JSON answer (not a raw body) and whether it
  // carried the list as of the request's arrival; from the server's
  // threads, without the cloud's lock held. Empty: none.
  using AnswerObserver = std::function<void(int status, bool scriptedJson, bool asOfArrival)>;
  void setAnswerObserver(AnswerObserver observer);

  // Every request to any path, in arrival order.
  std::vector<ReceivedRequest> requests() const { return requests_.snapshot(); }
  std::size_t requestCount() const { return requests_.size(); }
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return requests_.waitForCount(count, timeout);
  }

  void beginStop() { peer_.beginStop(); }

  // The JSON answer for a list of clients, as this fake writes it.
  static std::string answerBody(const std::string& codeJson,
                                const std::vector<CloudClient>& clients);

 private:
  void rebuildBody();  // under mutex_

  mutable std::mutex mutex_;
  std::vector<CloudClient> clients_;
  std::string codeJson_ = "200";
  std::optional<std::string> rawBody_;
  std::string body_;
  int httpStatus_ = 200;
  bool answerAsOfArrival_ = false;
  AnswerObserver answerObserver_;
  std::optional<std::chrono::seconds> dateOffset_;
  std::optional<std::string> dateText_;
  Recorder<ReceivedRequest> requests_;
  HttpPeer peer_;  // last: stopped before the state its handlers use goes away
};

}  // namespace sim
