/*
 * Serves a scripted client list over HTTPS. The setters change the script under one mutex; the
 * request handler copies what it needs under the same mutex and answers without holding it. The
 * JSON answer is rendered ahead into `body_` whenever the clients or the code change, so a request
 * costs only a string copy. A request is recorded before any delay or redirect, so a test can see
 * it while its answer is still held back.
 */
#include "sim/fake_cloud.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace sim {

std::string expiryText(std::chrono::seconds fromNow) {
  // The service's zone has been UTC+8 without daylight saving for decades.
  const auto when = std::chrono::system_clock::now() + fromNow + std::chrono::hours(8);
  // The eight hours are already added, so gmtime_r, which applies no zone, yields the service's
  // wall clock whatever zone the host is in: 04:00:00 UTC prints as 12:00:00.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(std::chrono::system_clock::time_point when) {
  // Fixed English names, because strftime's day and month names follow the process locale and an
  // HTTP date must not.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

FakeCloud::FakeCloud(const TestCertificates& certificates, PeerOptions options)
    : peer_([&] {
        options.certFile = certificates.serverCertFile;
        options.keyFile = certificates.serverKeyFile;
        return options;
      }()) {
  // Needs no lock, as no handler runs before start(), but has to come before it: the first request
  // must find a body ready.
  rebuildBody();
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    requests_.add(ReceivedRequest::from(req));
    std::optional<std::string> bodyAtArrival;
    {
      std::lock_guard lock(mutex_);
      // With a raw body in force nothing is kept; if that body is dropped during the wait, the
      // answer uses the current `body_`.
      if (answerAsOfArrival_ && !rawBody_) bodyAtArrival = body_;
    }
    // Waits without mutex_, so the setters stay usable meanwhile; that is why the script is read
    // again below.
    if (!peer_.awaitTurn("client") || peer_.answeredWithRedirect("client", res)) return;
    std::string body;
    int status;
    bool scriptedJson;
    std::optional<std::chrono::seconds> dateOffset;
    std::optional<std::string> dateText;
    AnswerObserver observer;
    {
      std::lock_guard lock(mutex_);
      scriptedJson = !rawBody_;
      // A raw body set during the wait wins even over the list kept at arrival.
      body = rawBody_ ? *rawBody_ : bodyAtArrival ? *bodyAtArrival : body_;
      status = httpStatus_;
      dateOffset = dateOffset_;
      dateText = dateText_;
      // Copied so that it can run unlocked and may itself call the setters, which lock this
      // non-recursive mutex.
      observer = answerObserver_;
    }
    if (observer) observer(status, scriptedJson, scriptedJson && bodyAtArrival.has_value());
    if (dateText)
      res.set_header("Date", *dateText);
    else if (dateOffset)
      res.set_header("Date", httpDate(std::chrono::system_clock::now() + *dateOffset));
    peer_.send(res, status, std::move(body));
  };
  peer_.server().Get("/callback/client", handle);
  // Anything else is recorded too, so a test sees a wrong path or method.
  peer_.server().set_error_handler([this](const httplib::Request& req, httplib::Response&) {
    // cpp-httplib also calls this for an error status on the right path, such as a scripted 500.
    // The handler above has recorded that request already, and this test keeps it from counting
    // twice.
    if (req.method != "GET" || req.path != "/callback/client") {
      requests_.add(ReceivedRequest::from(req));
    }
  });
  peer_.start();
}

FakeCloud::~FakeCloud() { peer_.stop(); }

// `codeJson` is pasted in unchecked, so it can be a number, a text or null. The ordered JSON type
// keeps the keys in the order they are set here.
std::string FakeCloud::answerBody(const std::string& codeJson,
                                  const std::vector<CloudClient>& clients) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& client : clients) {
    nlohmann::ordered_json item;
    item["name"] = client.name;
    item["password"] = client.password;
    item["expired_at"] = client.expiredAt;
    // A bare text holds exactly one address, so an empty or longer list stays an array even with
    // `macAsText`.
    if (client.macAsText && client.macs.size() == 1) {
      item["mac"] = client.macs.front();
    } else {
      item["mac"] = client.macs;
    }
    data.push_back(std::move(item));
  }
  std::string body = "{\"code\":" + codeJson + ",\"msg\":\"success\",\"data\":";
  // Invalid UTF-8 in a client's texts comes out as U+FFFD; the default error handler would throw.
  body += data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += "}";
  return body;
}

void FakeCloud::rebuildBody() { body_ = answerBody(codeJson_, clients_); }

void FakeCloud::setClients(std::vector<CloudClient> clients) {
  std::lock_guard lock(mutex_);
  clients_ = std::move(clients);
  codeJson_ = "200";
  rawBody_.reset();
  rebuildBody();
}

void FakeCloud::setCode(int code) { setCodeJson(std::to_string(code)); }

// A raw body set before stays in force, so the new code shows only once that body is dropped.
void FakeCloud::setCodeJson(std::string rawJson) {
  std::lock_guard lock(mutex_);
  codeJson_ = std::move(rawJson);
  rebuildBody();
}

void FakeCloud::setRawBody(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  rawBody_ = std::move(body);
}

void FakeCloud::setHttpStatus(int status) {
  std::lock_guard lock(mutex_);
  httpStatus_ = status;
}

void FakeCloud::setDateOffset(std::optional<std::chrono::seconds> offset) {
  std::lock_guard lock(mutex_);
  dateOffset_ = offset;
}

void FakeCloud::setDateText(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  dateText_ = std::move(text);
}

void FakeCloud::setAnswerAsOfArrival(bool on) {
  std::lock_guard lock(mutex_);
  answerAsOfArrival_ = on;
}

void FakeCloud::setAnswerObserver(AnswerObserver observer) {
  std::lock_guard lock(mutex_);
  answerObserver_ = std::move(observer);
}

}  // namespace sim
