// A fake hotspot portal: the HTTPS web-RADIUS endpoint GET "/webradius".
// Records every query exactly as received and, when linked to a FakeRouter,
// turns an accepted request into an authenticated session there, so that the
// site behaves like a real one.
//
// Has internal synchronization: scripting and inspection may be called from
// any thread while the agent is talking to it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "sim/http_peer.h"
#include "sim/received_request.h"
#include "sim/recorder.h"
#include "sim/test_ca.h"

namespace sim {

class FakeRouter;

struct PortalRequest {
  ReceivedRequest request;                         // request.rawQuery: the query exactly as sent
  std::multimap<std::string, std::string> params;  // decoded
  bool accepted = false;

  // First decoded value of `name` ("" when absent).
  std::string param(const std::string& name) const {
    auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
  }
};

class FakePortal {
 public:
  explicit FakePortal(const TestCertificates& certificates, PeerOptions options = {});
  ~FakePortal();

  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  std::string baseUrl() const { return peer_.baseUrl(); }  // "https://127.0.0.1:PORT"
  // A page on the portal to name as the redirect after authentication.
  std::string donePageUrl() const { return baseUrl() + "/done"; }
  int port() const { return peer_.port(); }

  // Accepted requests add a session for `usrmac` (user `usrname`, IP
  // `usrip`) at this router. The router must outlive the portal.
  void linkRouter(FakeRouter* router);
  // With no accounts every request carrying a user name is accepted;
  // otherwise usrname and passwd must match one of them.
  void setAccounts(std::map<std::string, std::string> userToPassword);
  void addAccount(const std::string& user, const std::string& password);

  // Answers the next `times` requests to "/webradius" with a redirect
  // (status, Location) instead of authenticating.
  void redirectNext(int status, std::string location, int times = 1) {
    peer_.redirectNext("webradius", status, std::move(location), times);
  }

  void setGzip(bool on) { peer_.setGzip(on); }
  void setDelay(std::chrono::milliseconds delay) { peer_.setDelay("*", delay); }
  void setNeverAnswer(bool on) { peer_.setNeverAnswer("*", on); }
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    return peer_.waitForHeld(count, timeout);
  }

  // Requests to "/webradius" under way at once (arrived, not yet answered):
  // now, and the most at any moment so far.
  std::size_t inFlight() const;
  std::size_t mostInFlight() const;

  // Requests to "/webradius", in arrival order.
  std::vector<PortalRequest> requests() const { return requests_.snapshot(); }
  std::size_t requestCount() const { return requests_.size(); }
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return requests_.waitForCount(count, timeout);
  }
  // Requests to any other path.
  std::vector<ReceivedRequest> strayRequests() const { return stray_.snapshot(); }

  void beginStop() { peer_.beginStop(); }

 private:
  // Counts one request as under way for its handler's lifetime.
  class InFlight {
   public:
    explicit InFlight(FakePortal& portal);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    FakePortal& portal_;
  };

  mutable std::mutex mutex_;
  FakeRouter* router_ = nullptr;
  std::map<std::string, std::string> accounts_;
  std::size_t inFlight_ = 0;
  std::size_t mostInFlight_ = 0;
  Recorder<PortalRequest> requests_;
  Recorder<ReceivedRequest> stray_;
  HttpPeer peer_;  // last: stopped before the state its handlers use goes away
};

}  // namespace sim
