#include "router/router_session.h"

#include "core/exit_status.h"
#include "core/request_url.h"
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

std::optional<std::string> getRouterSessKey(RouterSession& session) {
  std::string held = session.heldKey();
  if (!held.empty()) return held;

  HttpRequest request;
  request.method = "POST";
  request.url = session.config.nas_http_endpoint + "/Action/login";
  requireBuildableUrl(request.url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = loginBody(session.config);

  HttpResult result = session.loginHttp.perform(request);
  if (!result.ok) {
    plainErrorLine(result.error);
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
