/*
 * Shares one router session key between tasks and logs in over HTTP when none is held.
 * getRouterSessKey returns the held key, waits for a login already running, or runs logIn itself,
 * which builds its POST with routerRequest and passes transport errors to
 * reportRouterTransportFailure. The mutex guards the key, the login flag and the count of ended
 * logins, and is released during the network exchange. An empty string stands for "no key held".
 */
#include "router/router_session.h"

#include "core/exit_status.h"
#include "core/request_url.h"
#include "core/tls_peer.h"
#include "platform/json/json.h"
#include "platform/log.h"
#include "router/login_body.h"
#include "router/session_cookie.h"

namespace nas {
namespace {

constexpr std::int64_t kLoginAccepted = 10000;

}  // namespace

std::string RouterSession::heldKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sess_key_;
}

void RouterSession::holdKey(std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  sess_key_ = std::move(key);
}

void RouterSession::clearKeyIf(const std::string& expired) {
  std::lock_guard<std::mutex> lock(mutex_);
  // If "k1" expired and "k2" is already held, a late clearKeyIf("k1") changes nothing.
  if (sess_key_ == expired) sess_key_.clear();
}

HttpRequest routerRequest(const Config& config, const char* path) {
  HttpRequest request;
  request.method = "POST";
  // Joined with no separator, so `path` must bring its own leading slash.
  request.url = config.nas_http_endpoint + path;
  requireBuildableUrl(request.url);
  request.trust = config.router_trust;
  return request;
}

void reportRouterTransportFailure(RouterSession& session, const HttpResult& result) {
  if (!result.certificateRefusal) {
    plainErrorLine(result.error);
    return;
  }
  const CertificateRefusal& refusal = *result.certificateRefusal;
  session.stats.recordCertificateRefusal(TlsPeer::kRouter, refusal.reason);
  // Causes other than a pin mismatch return here, so they do not end the process even during
  // start-up.
  if (refusal.reason != CertificateRefusalReason::kPinMismatch) {
    plainErrorLine(certificateRefusalLine(TlsPeer::kRouter, refusal));
    return;
  }
  // The leading space belongs to the pin, so without one the line still reads "its key matches
  // none".
  const std::string key = refusal.presentedPin.empty() ? "" : " " + refusal.presentedPin;
  const std::string line = "certificate of the router (" + refusal.peer +
                           ") refused: pin mismatch (its key" + key +
                           " matches none of the pins in NAS_HTTP_PINNED_PUBKEY); if the "
                           "router's key was replaced, nas-agent --print-pin https://" +
                           refusal.peer + " prints the new pin";
  if (session.startingUp()) fatalPlain(ExitStatus::FatalCondition, line);
  plainErrorLine(line);
}

namespace {

// One login exchange; the key, or nothing when it failed at the transport
// level. Ends the process when the router refuses the login.
std::optional<std::string> logIn(RouterSession& session) {
  HttpRequest request = routerRequest(session.config, "/Action/login");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = loginBody(session.config);

  HttpResult result = session.loginHttp.perform(request);
  if (!result.ok) {
    reportRouterTransportFailure(session, result);
    return std::nullopt;
  }
  if (json::get(result.response.body, "Result").integer() != kLoginAccepted)
    fatal(ExitStatus::FatalCondition, "[local][422]Web Password Wrong");
  // A missing cookie and an empty value ("sess_key=") both become "" and fail alike; storing ""
  // would look like no key.
  std::string key = sessKeyFromHeaders(result.response.headers).value_or("");
  if (key.empty()) fatal(ExitStatus::FatalCondition, "[local][500]Nas Login Fail.");
  session.stats.routerLogins.fetch_add(1, std::memory_order_relaxed);
  return key;
}

}  // namespace

std::optional<std::string> getRouterSessKey(RouterSession& session) {
  std::unique_lock<std::mutex> lock(session.mutex_);
  if (!session.sess_key_.empty()) return session.sess_key_;
  if (session.loggingIn_) {
    // Another task's login is under way: its outcome is this task's too.
    const std::uint64_t ended = session.loginsEnded_;
    // Waits on the count, not on loggingIn_: a task that wakes late could find the flag set again
    // by a newer login and wait on.
    session.loginEnded_.wait(lock, [&] { return session.loginsEnded_ != ended; });
    if (session.sess_key_.empty()) return std::nullopt;
    return session.sess_key_;
  }
  session.loggingIn_ = true;
  lock.unlock();
  std::optional<std::string> key;
  // Flag, count and key change under one lock, so a woken waiter sees them together. A failed
  // login leaves `key` empty and sess_key_ untouched.
  auto endLogin = [&] {
    lock.lock();
    session.loggingIn_ = false;
    ++session.loginsEnded_;
    if (key) session.sess_key_ = *key;
    lock.unlock();
    session.loginEnded_.notify_all();
  };
  // Without the catch, an exception would leave loggingIn_ set and later callers waiting for good.
  try {
    key = logIn(session);
  } catch (...) {
    endLogin();
    throw;
  }
  endLogin();
  return key;
}

}  // namespace nas
