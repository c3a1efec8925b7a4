// The router's web login and the session key it hands out.
//
// The key arrives in the "sess_key" cookie of the login answer and is held
// for the whole process; it is cleared only when the router reports it
// expired (answer 10014), and the next call logs in again.
//
// RouterSession has internal synchronization: every task that calls the
// router shares one. Two tasks that find no key may both log in; the key of
// the later login is kept. Not copyable.
#pragma once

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

 private:
  mutable std::mutex mutex_;
  std::string sess_key_;
};

// The held key, logging in first when none is held. Ends the process when
// the router refuses the login ("[local][422]Web Password Wrong" or
// "[local][500]Nas Login Fail."). Nothing when the login failed at the
// transport level (the error is on standard error); the caller's call then
// ends with no effect and the next call tries again.
std::optional<std::string> getRouterSessKey(RouterSession& session);

}  // namespace nas
