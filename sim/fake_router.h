// A fake hotspot router: its web administration API, POST "/Action/login"
// and POST "/Action/call" with the functions monitor_lanip/show,
// ppp_online/show and ppp_online/kick, over HTTP (or HTTPS when given a
// certificate). Keeps LAN devices and authenticated sessions that tests
// script and that the portal (FakePortal::linkRouter) adds to, and records
// every login and call byte for byte.
//
// Has internal synchronization: scripting and inspection may be called from
// any thread while the agent is talking to it.
//
// Scripting names an exchange "login" or "<func_name>/<action>", e.g.
// "ppp_online/kick"; "*" means every exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/http_peer.h"
#include "sim/received_request.h"
#include "sim/recorder.h"
#include "sim/test_ca.h"

namespace sim {

struct RouterCredentials {
  std::string username = "admin";
  std::string password = "router-secret";
  // Seven characters the web login puts before the password.
  std::string loginPrefix = "sima_01";
};

// A device on the router's LAN, as monitor_lanip lists it.
struct LanDevice {
  std::string mac;
  std::optional<std::string> ip;  // nullopt: the row has no ip_addr member
  std::string hostname;
};

// An authenticated portal session, as ppp_online lists it.
struct AuthSession {
  std::int64_t id = 0;  // 0: the router assigns the next free id
  std::string mac;
  std::string username;
  std::string ip;
};

struct LoginRecord {
  ReceivedRequest request;
  bool credentialsAccepted = false;
  std::vector<std::string> issuedKeys;  // session keys this login handed out
};

struct CallRecord {
  ReceivedRequest request;  // request.body: the bytes exactly as received
  std::string cookie;       // the Cookie header as sent
  std::string sessKey;      // value of its "sess_key" cookie ("" when none)
  bool keyAccepted = false;
  bool parsed = false;  // body was a JSON object
  std::string funcName;
  std::string action;
  nlohmann::json param;  // null when absent

  std::string exchange() const { return funcName + "/" + action; }
};

class FakeRouter {
 public:
  // Plain HTTP when `certificates` is null.
  explicit FakeRouter(RouterCredentials credentials = {},
                      const TestCertificates* certificates = nullptr, PeerOptions options = {});
  ~FakeRouter();

  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  std::string baseUrl() const { return peer_.baseUrl(); }  // "http://127.0.0.1:PORT"
  int port() const { return peer_.port(); }
  const RouterCredentials& credentials() const { return credentials_; }

  // --- the site's state
  void setOnlineDevices(std::vector<LanDevice> devices);
  void addOnlineDevice(LanDevice device);
  std::vector<LanDevice> onlineDevices() const;

  void setSessions(std::vector<AuthSession> sessions);
  // Adds a session and returns its id. A session for the same MAC (exact
  // text) is replaced, as a portal login would.
  std::int64_t addSession(AuthSession session);
  std::vector<AuthSession> sessions() const;
  bool hasSessionFor(const std::string& mac) const;
  // Ends every session of the MAC (exact text), as a device leaving the LAN
  // does, and returns how many there were.
  std::size_t endSessionsFor(const std::string& mac);

  // What happened to a session, for a watcher of the site's ground truth.
  enum class SessionChange {
    kAdded,        // addSession (a portal login, or the site itself)
    kKicked,       // ppp_online/kick carried it out
    kKickIgnored,  // ppp_online/kick answered success and kept it (setKicksIgnored)
    kReplaced,     // a session of the MAC that addSession's new one took the place of
  };
  // Called under the router's lock for every addSession (the new session
  // first, then each it replaced) and every kick of a session, so it must
  // not call back into the router. Empty: none.
  using SessionObserver = std::function<void(const AuthSession&, SessionChange)>;
  void setSessionObserver(SessionObserver observer);
  // Kicks are answered with success and leave the session in place, as a
  // router that reports disconnects it did not make.
  void setKicksIgnored(bool on);

  // --- login scripting
  // Set-Cookie values of an accepted login, in order; each "{key}" becomes a
  // fresh session key that the router then accepts. Default:
  // {"sess_key={key}; path=/"}. An empty list sends no cookie.
  void setLoginCookies(std::vector<std::string> setCookieValues);
  // Raw JSON for the login's Result, whatever the credentials; cookies still
  // go out only for right credentials. std::nullopt: 10000 or 10001.
  void setLoginResult(std::optional<std::string> rawJson);
  // Answers a login with exactly these bytes (cookies as above).
  void setLoginRawBody(std::optional<std::string> body);

  // --- session scripting
  // Every key handed out so far stops being accepted: the next call gets
  // 10014 until the agent logs in again.
  void expireSession();
  // Answers every call 10014, even with fresh keys.
  void setAlwaysExpired(bool on);
  std::vector<std::string> validKeys() const;

  // --- call scripting, per exchange "<func_name>/<action>"
  // Answers {"Result":<rawJson>,"ErrMsg":"..."} instead of doing the call
  // (after the key check). std::nullopt removes it.
  void forceResult(const std::string& exchange, std::optional<std::string> rawJson);
  // Answers exactly these bytes instead (after the key check).
  void forceAnswer(const std::string& exchange, std::optional<std::string> body);
  // Answers only the next `times` calls of the exchange with this Result
  // (after the key check), then calls are made again.
  void forceResultNext(const std::string& exchange, std::string rawJson, int times);

  // Answers the next `times` requests of the exchange with a redirect
  // (status, Location) instead, before the call is made.
  void redirectNext(const std::string& exchange, int status, std::string location, int times = 1) {
    peer_.redirectNext(exchange, status, std::move(location), times);
  }

  // Over HTTPS: the certificate and key shown from the next handshake on,
  // as a router shows after its key was replaced; connections kept open go
  // on as they were. Throws std::runtime_error when the files do not load.
  void replaceCertificate(const TestCertificates& certificates) {
    peer_.replaceCertificate(certificates.serverCertFile, certificates.serverKeyFile);
  }

  void setGzip(bool on) { peer_.setGzip(on); }
  void setDelay(const std::string& exchange, std::chrono::milliseconds delay) {
    peer_.setDelay(exchange, delay);
  }
  // Holds requests of the exchange unanswered until released or until the
  // router stops.
  void setNeverAnswer(const std::string& exchange, bool on) { peer_.setNeverAnswer(exchange, on); }
  void setNeverAnswer(bool on) { peer_.setNeverAnswer("*", on); }
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    return peer_.waitForHeld(count, timeout);
  }

  // --- what arrived, in arrival order
  std::vector<LoginRecord> logins() const { return logins_.snapshot(); }
  std::size_t loginCount() const { return logins_.size(); }
  bool waitForLogins(std::size_t count, std::chrono::milliseconds timeout) const {
    return logins_.waitForCount(count, timeout);
  }
  std::vector<CallRecord> calls() const { return calls_.snapshot(); }
  std::vector<CallRecord> callsTo(const std::string& exchange) const;
  bool waitForCalls(const std::function<bool(const std::vector<CallRecord>&)>& done,
                    std::chrono::milliseconds timeout) const {
    return calls_.waitFor(done, timeout);
  }
  bool waitForCallsTo(const std::string& exchange, std::size_t count,
                      std::chrono::milliseconds timeout) const;
  // The most calls (POST /Action/call) that were under way at once, from
  // their arrival to their answer, since the start or the last reset.
  std::size_t mostCallsAtOnce() const;
  void resetMostCallsAtOnce();

  // Requests to any other path or method.
  std::vector<ReceivedRequest> strayRequests() const { return stray_.snapshot(); }

  void beginStop() { peer_.beginStop(); }

 private:
  void handleLogin(const httplib::Request& req, httplib::Response& res);
  void handleCall(const httplib::Request& req, httplib::Response& res);
  std::string answerCall(const CallRecord& call);                // under mutex_
  std::string lanListing() const;                                // under mutex_
  std::string sessionListing(const std::string& keyword) const;  // under mutex_

  const RouterCredentials credentials_;
  const std::int64_t bootTime_;

  mutable std::mutex mutex_;
  std::vector<LanDevice> devices_;
  // Sessions in the order they were added, and where each MAC's are: a
  // portal login replaces a MAC's session thousands of times in one check at
  // scale, which a scan of every session made the simulator's bottleneck.
  using SessionList = std::list<AuthSession>;
  void appendSession(AuthSession session);           // under mutex_
  void eraseSessionsFor(const std::string& mac);     // under mutex_
  void eraseSession(SessionList::iterator session);  // under mutex_
  SessionList sessions_;
  std::unordered_multimap<std::string, SessionList::iterator> sessionsByMac_;
  std::int64_t nextSessionId_ = 1001;
  std::size_t callsUnderWay_ = 0;
  std::size_t mostCallsAtOnce_ = 0;
  mutable std::optional<std::string> lanListingCache_;
  std::vector<std::string> loginCookies_{"sess_key={key}; path=/"};
  std::optional<std::string> loginResult_;
  std::optional<std::string> loginRawBody_;
  std::set<std::string> validKeys_;
  bool alwaysExpired_ = false;
  bool kicksIgnored_ = false;
  SessionObserver sessionObserver_;
  std::map<std::string, std::string> forcedResults_;
  std::map<std::string, std::string> forcedAnswers_;
  std::map<std::string, std::pair<std::string, int>> forcedResultsLeft_;

  Recorder<LoginRecord> logins_;
  Recorder<CallRecord> calls_;
  Recorder<ReceivedRequest> stray_;
  HttpPeer peer_;  // last: stopped before the state its handlers use goes away
};

}  // namespace sim
