// The router's web login and the session key it hands out.
//
// The key arrives in the "sess_key" cookie of the login answer and is held
// for the whole process; it is cleared only when the router reports it
// expired (answer 10014), and the next call logs in again.
//
// RouterSession has internal synchronization: every task that calls the
// router shares one. One login at a time: a task that finds no key while
// another logs in waits for that login and takes its key (or its failure),
// since routers limit logins per minute and several kicks in flight may meet
// an expired key together. Not copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/agent_stats.h"
#include "core/config.h"
#include "platform/http/http_client.h"

namespace nas {

class RouterSession {
 public:
  // `http` is the shared client (router calls); `loginHttp` the login client.
  // `stats` counts logins, expired keys and kicks.
  RouterSession(const Config& config, HttpClient& http, HttpClient& loginHttp, AgentStats& stats)
      : config(config), http(http), loginHttp(loginHttp), stats(stats) {}
  RouterSession(const RouterSession&) = delete;
  RouterSession& operator=(const RouterSession&) = delete;

  const Config& config;
  HttpClient& http;
  HttpClient& loginHttp;
  AgentStats& stats;

  std::string heldKey() const;
  void holdKey(std::string key);
  // Clears the key only while it is still `expired`: a key another task has
  // just fetched is kept.
  void clearKeyIf(const std::string& expired);

  // Start-up lasts until the first check has run: a router key that matches
  // none of the pins ends the agent then, and is a transport failure like
  // any other afterwards.
  void endStartUp() { startingUp_.store(false, std::memory_order_relaxed); }
  bool startingUp() const { return startingUp_.load(std::memory_order_relaxed); }

 private:
  friend std::optional<std::string> getRouterSessKey(RouterSession& session);

  mutable std::mutex mutex_;
  std::condition_variable loginEnded_;
  std::string sess_key_;
  std::atomic<bool> startingUp_{true};
  bool loggingIn_ = false;
  std::uint64_t loginsEnded_ = 0;
};

// A POST to the router's `path` ("/Action/login"), carrying the router's
// trust. Ends the process ("[local][500]Init Request Error") when the
// endpoint and the path make no URL.
HttpRequest routerRequest(const Config& config, const char* path);

// The plain line of a router exchange that failed on the wire: the
// transport error, or for a refused certificate a line naming the router
// and the cause (counted in the stats), a pin mismatch with the key found
// and the command that prints the router's new pin. A pin mismatch during
// start-up then ends the process (exit status 1), as a refused login does.
void reportRouterTransportFailure(RouterSession& session, const HttpResult& result);

// The held key, logging in first when none is held. Ends the process when
// the router refuses the login ("[local][422]Web Password Wrong" or
// "[local][500]Nas Login Fail."). Nothing when the login failed at the
// transport level (the error is on standard error); the caller's call then
// ends with no effect and the next call tries again.
std::optional<std::string> getRouterSessKey(RouterSession& session);

}  // namespace nas
