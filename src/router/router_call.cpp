/*
 * Builds the JSON bodies of the router's calls and makes a call with a session key, logging in
 * again when the router says the key has expired. callRouter() wraps the caller's param text in
 * the envelope once, then fetches a key, posts and judges the Result, up to four times. It fills
 * one CallAnswer, whose status tells the caller how things ended and which callFailure() turns
 * into words.
 */
#include "router/router_call.h"

#include "core/request_url.h"
#include "platform/json/json.h"
#include "platform/json/json_writer.h"
#include "platform/log.h"

namespace nas {

// `paramJson` goes in unescaped, so it must already be valid JSON, as the param functions below
// produce.
std::string callBody(std::string_view action, std::string_view funcName,
                     std::string_view paramJson) {
  return json::ObjectWriter()
      .text("action", action)
      .text("func_name", funcName)
      .rawJson("param", paramJson)
      .finish();
}

std::string onlineDevicesParam() {
  return json::ObjectWriter()
      .text("ORDER", "")
      .text("ORDER_BY", "ip_addr_int")
      .text("TYPE", "data,total")
      .text("limit", "0,100000")
      .text("orderType", "IP")
      .finish();
}

// Any text that isn't empty counts as one MAC and adds the sorting; nothing here checks its form.
std::string authUsersParam(std::string_view keywords) {
  bool oneMac = !keywords.empty();
  return json::ObjectWriter()
      .text("FINDS", "username,name,ip_addr,mac,phone,comment")
      .text("KEYWORDS", keywords)
      .text("ORDER", oneMac ? "asc" : "")
      .text("ORDER_BY", oneMac ? "auth_time" : "")
      .text("TYPE", "data,total")
      .text("limit", "0,100000")
      .finish();
}

std::string kickParam(std::int64_t sessionId) {
  return json::ObjectWriter().integer("id", sessionId).finish();
}

// Meant for failures only: a successful answer would also reach the default branch and read
// "router answered Result 30000".
std::string callFailure(const CallAnswer& answer) {
  switch (answer.status) {
    case CallAnswer::Status::kTransportFailed:
      return answer.error;
    case CallAnswer::Status::kKeptExpiring:
      return "session key kept expiring";
    default:
      return answer.resultPresent ? "router answered Result " + std::to_string(answer.result)
                                  : "router answered no Result";
  }
}

CallAnswer callRouter(RouterSession& session, std::string_view action, std::string_view funcName,
                      std::string_view paramJson, std::string bodyBuffer) {
  HttpRequest request = routerRequest(session.config, "/Action/call");
  request.body = callBody(action, funcName, paramJson);

  CallAnswer answer;
  for (int attempt = 1; attempt <= kMaxCallAttempts; ++attempt) {
    // Asked for on each attempt, since a repeat needs the key of a fresh login. The headers are
    // rebuilt for the same reason, while the body stays as it is.
    std::optional<std::string> key = getRouterSessKey(session);
    if (!key) {
      answer.status = CallAnswer::Status::kTransportFailed;
      answer.error = "router login failed";
      return answer;
    }
    request.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                       {"Cookie", "sess_key=" + *key}};
    HttpResult result = session.http.perform(request, std::move(bodyBuffer));
    if (!result.ok) {
      reportRouterTransportFailure(session, result);
      // After an earlier 10014, `result` and `resultPresent` still hold that attempt's values, so
      // callers must go by `status`.
      answer.status = CallAnswer::Status::kTransportFailed;
      answer.error = result.error;
      return answer;
    }
    json::Value resultValue = json::get(result.response.body, "Result");
    answer.resultPresent = resultValue.present();
    answer.result = resultValue.integer();
    // Moved only after the Result has been read out of it.
    answer.body = std::move(result.response.body);
    if (answer.result == kCallSucceeded) {
      answer.status = CallAnswer::Status::kSuccess;
      return answer;
    }
    if (answer.result != kSessionExpired) {
      answer.status = CallAnswer::Status::kRefused;
      return answer;
    }
    session.stats.sessionExpiredRepeats.fetch_add(1, std::memory_order_relaxed);
    // Names the key this attempt sent, as the session is shared with other callers.
    session.clearKeyIf(*key);
    // Hands the memory back for the next attempt to receive into. After the last attempt this
    // leaves `answer.body` without the answer, so it is not to be read under kKeptExpiring.
    bodyBuffer = std::move(answer.body);
    // Logged only when a repeat follows, so at most three times a call, whereas the counter above
    // also takes in the fourth.
    if (attempt < kMaxCallAttempts) logEntry("[local][401]Web Login Token Expired, Retry");
  }
  plainErrorLine("router: session key still expired after " + std::to_string(kMaxCallAttempts) +
                 " logins; " + std::string(funcName) + " " + std::string(action) +
                 " call given up");
  answer.status = CallAnswer::Status::kKeptExpiring;
  return answer;
}

}  // namespace nas
