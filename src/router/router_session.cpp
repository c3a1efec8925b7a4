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
  if (sess_key_ == expired) sess_key_.clear();
}

HttpRequest routerRequest(const Config& config, const char* path) {
  HttpRequest request;
  request.method = "POST";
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
  if (refusal.reason != CertificateRefusalReason::kPinMismatch) {
    plainErrorLine(certificateRefusalLine(TlsPeer::kRouter, refusal));
    return;
  }
  const std::string key = refusal.presentedPin.empty() ? "" : " " + refusal.presentedPin;
  const std::string line = "certificate of the router (" + refusal.peer +
                           ") refused: pin mismatch (its key" + key +
                           " matches none of the pins in NAS_HTTP_PINNED_PUBKEY); if the "
                           "router's key was replaced, nas-agent --print-pin https://" +
                           refusal.peer + " prints the new pin";
  if (session.startingUp()) fatalPlain(ExitStatus::FatalCondition, line);
  plainErrorLine(line);
}

std::optional<std::string> getRouterSessKey(RouterSession& session) {
  std::string held = session.heldKey();
  if (!held.empty()) return held;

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
  std::string key = sessKeyFromHeaders(result.response.headers).value_or("");
  if (key.empty()) fatal(ExitStatus::FatalCondition, "[local][500]Nas Login Fail.");
  session.holdKey(key);
  session.stats.routerLogins.fetch_add(1, std::memory_order_relaxed);
  return key;
}

}  // namespace nas
