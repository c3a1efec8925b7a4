#include "router/router_session.h"

#include "core/exit_status.h"
#include "core/request_url.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/log.h"

namespace nas {
namespace {

constexpr std::int64_t kLoginAccepted = 10000;

std::string_view trimHttpSpace(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

// The cookie value with one pair of surrounding quotes removed; nothing
// when it holds a byte a cookie value may not carry.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || byte == '"' || byte == ';' || byte == '\\') return std::nullopt;
  }
  return raw;
}

}  // namespace

std::string RouterSession::heldKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sess_key_;
}

void RouterSession::holdKey(std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  sess_key_ = std::move(key);
}

void RouterSession::clearKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  sess_key_.clear();
}

void RouterSession::clearKeyIf(const std::string& expired) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sess_key_ == expired) sess_key_.clear();
}

std::string md5Value(std::string_view text) { return md5Hex(text); }

std::string loginBody(const Config& config) {
  return json::ObjectWriter()
      .text("pass", base64Encode(config.login_prefix + config.nas_http_password))
      .text("passwd", md5Value(config.nas_http_password))
      .text("remember_password", "")
      .text("username", config.nas_http_username)
      .finish();
}

std::optional<std::string> sessKeyFromHeaders(const HttpHeaders& headers) {
  std::optional<std::string> key;
  for (const auto& [name, line] : headers) {
    if (!equalsIgnoringAsciiCase(name, "Set-Cookie")) continue;
    std::string_view pair = trimHttpSpace(line);
    pair = trimHttpSpace(pair.substr(0, pair.find(';')));
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view cookieName = trimHttpSpace(pair.substr(0, equals));
    if (!isCookieName(cookieName) || cookieName != "sess_key") continue;
    std::optional<std::string_view> value = cookieValue(pair.substr(equals + 1));
    if (value) key = std::string(*value);
  }
  return key;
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
  if (json::get(result.response.body, "Result").integer() != kLoginAccepted) {
    logEntry("[local][422]Web Password Wrong");
    exitWith(ExitStatus::FatalCondition);
  }
  std::string key = sessKeyFromHeaders(result.response.headers).value_or("");
  if (key.empty()) {
    logEntry("[local][500]Nas Login Fail.");
    exitWith(ExitStatus::FatalCondition);
  }
  session.holdKey(key);
  return key;
}

}  // namespace nas
