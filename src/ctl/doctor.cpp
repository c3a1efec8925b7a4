/*
 * Tries the cloud, the router, the broker and the portal in turn and prints for each whether it
 * works and how far the attempt came. Each check builds its own client from the config and returns
 * a PeerLine; bounded() runs it on a separate thread and stops waiting at the limit. runDoctor
 * prints the lines as they come, or gathers them into one JSON object at the end. Its result is
 * true only if all peers passed and the config had no unusable override.
 */
#include "ctl/doctor.h"

#include <strings.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_stats.h"
#include "core/clock_skew.h"
#include "core/duration_text.h"
#include "platform/http/http_client.h"
#include "platform/http/proxy_settings.h"
#include "platform/json/json.h"
#include "platform/json/json_writer.h"
#include "platform/mqtt/mqtt_client.h"
#include "platform/net/socks_proxy.h"
#include "router/login_body.h"
#include "router/router_call.h"
#include "router/router_session.h"
#include "router/session_cookie.h"

namespace nas {
namespace {

using std::chrono::seconds;

struct PeerLine {
  std::string peer;
  // False from the start, so a check that returns early with only a detail counts as failed.
  bool ok = false;
  std::string detail;
  std::string proxy;  // "" for a direct connection
};

std::string proxyText(const std::string& proxy) {
  return proxy.empty() ? "direct" : "through " + proxy;
}

// The proxy without any user and password it carries.
std::string withoutCredentials(const std::string& proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = proxy.rfind('@');
  // An @ before the end of the scheme separates no user from a host, so the text is left as it is.
  if (at == std::string::npos || at < start) return proxy;
  return proxy.substr(0, start) + proxy.substr(at + 1);
}

PeerLine checkCloud(const Config& config) {
  PeerLine line;
  line.peer = "cloud";
  HttpRequest request;
  request.url = config.cloud_api_url + "/callback/client";
  request.headers = {{"Identifier", config.nas_identifier}, {"Access-Key", config.nas_access_key}};
  // Worked out before the first return, so that a failed line also tells which way the request
  // would have gone. The login details are cut because the line is printed.
  line.proxy = withoutCredentials(proxyFor(ProxySettings::fromEnvironment(), request.url));
  if (!isValidHttpUrl(request.url)) {
    line.detail = "no request can be built for " + request.url;
    return line;
  }
  HttpClient http{HttpClient::Options{kDoctorLineLimit}};
  const HttpResult result = http.perform(request);
  // Taken right after the answer came, so the time spent parsing does not count as clock skew.
  const auto arrived = std::chrono::system_clock::now();
  if (!result.ok) {
    line.detail = result.error;
    return line;
  }
  const std::string& body = result.response.body;
  const json::Value code = json::get(body, "code");
  std::size_t clients = 0;
  std::size_t devices = 0;
  json::get(body, "data").forEach([&](const json::Value& client) {
    // Entries that are no objects are left out of the count. A MAC listed under two clients counts
    // twice, as devices are added up client by client.
    if (client.kind() != json::Kind::kObject) return;
    ++clients;
    client.get("mac").forEach([&](const json::Value&) { ++devices; });
  });
  std::string skew = "unknown (no Date header)";
  // Header names are compared without regard to case, as HTTP has them. A Date that cannot be
  // parsed leaves the text at "unknown".
  for (const auto& [name, value] : result.response.headers)
    if (strcasecmp(name.c_str(), "Date") == 0)
      if (auto date = parseHttpDate(value)) {
        // Positive when the local clock is ahead: an answer arriving at 12:00:07 with a Date of
        // 12:00:05 gives "2 s". The way back from the server is part of the figure.
        const auto difference = std::chrono::duration_cast<seconds>(arrived - *date).count();
        skew = std::to_string(difference) + " s";
      }
  line.detail = "HTTP " + std::to_string(result.response.status) + ", code " +
                (code.present() ? code.text() : std::string("missing")) + ", " +
                std::to_string(clients) + " clients, " + std::to_string(devices) +
                " devices, clock skew " + skew;
  // The code inside the body decides, not the HTTP status: an HTTP 200 with another code is a
  // failure, and the detail shows both numbers.
  line.ok = code.present() && code.integer() == 200;
  if (code.present() && code.integer() == 42207)
    line.detail += " (identifier or access key refused)";
  return line;
}

std::size_t rowCount(const CallAnswer& answer) {
  std::size_t rows = 0;
  json::get(answer.body, "Data.data").forEach([&](const json::Value&) { ++rows; });
  return rows;
}

// Goes through the router in the order its calls need: log in, take the session key from the
// cookie, then ask for the online devices and the authenticated users. The first step that fails
// ends the check, and the detail keeps what had worked by then.
PeerLine checkRouter(const Config& config) {
  PeerLine line;
  line.peer = "router";
  HttpRequest login;
  login.method = "POST";
  login.url = config.nas_http_endpoint + "/Action/login";
  login.headers = {{"Content-Type", "application/json"}};
  login.body = loginBody(config);
  line.proxy = withoutCredentials(proxyFor(ProxySettings::fromEnvironment(), login.url));
  if (!isValidHttpUrl(login.url)) {
    line.detail = "no request can be built for " + login.url;
    return line;
  }
  HttpClient http{HttpClient::Options{kDoctorLineLimit}};
  // The session needs counters to write to; these are local, so the check's calls are not added to
  // any other statistics.
  AgentStats stats;
  RouterSession session(config, http, http, stats);
  // The login is sent directly and not through the session, so the Result and the headers can be
  // read here and a refusal told apart from a missing cookie.
  const HttpResult result = http.perform(login);
  if (!result.ok) {
    line.detail = "login: " + result.error;
    return line;
  }
  const json::Value answered = json::get(result.response.body, "Result");
  if (answered.integer() != 10000) {
    line.detail = "login refused (Result " + (answered.present() ? answered.text() : "missing") +
                  "): check NAS_HTTP_USERNAME, NAS_HTTP_PASSWORD and NAS_LOGIN_PREFIX";
    return line;
  }
  // A missing cookie and an empty one are treated alike, as neither gives the later calls a key.
  std::string key = sessKeyFromHeaders(result.response.headers).value_or("");
  if (key.empty()) {
    line.detail = "login accepted but no sess_key cookie came";
    return line;
  }
  // Must come before the two calls below, which go out through this session and need the key.
  session.holdKey(std::move(key));
  const CallAnswer online = callRouter(session, "show", "monitor_lanip", onlineDevicesParam());
  if (online.status != CallAnswer::Status::kSuccess) {
    line.detail = "login accepted; monitor_lanip show failed (" + callFailure(online) + ")";
    return line;
  }
  // Asked only after the first call worked, so the failure text below can still give the number of
  // devices online.
  const CallAnswer authenticated = callRouter(session, "show", "ppp_online", authUsersParam(""));
  if (authenticated.status != CallAnswer::Status::kSuccess) {
    line.detail = "login accepted, " + std::to_string(rowCount(online)) +
                  " online; ppp_online show failed (" + callFailure(authenticated) + ")";
    return line;
  }
  line.ok = true;
  line.detail = "login accepted, " + std::to_string(rowCount(online)) + " online, " +
                std::to_string(rowCount(authenticated)) + " authenticated";
  return line;
}

PeerLine checkBroker(const Config& config) {
  PeerLine line;
  line.peer = "broker";
  MqttOptions options;
  options.host = config.mqtt_host;
  options.port = config.mqtt_port;
  // A client id of its own, so that a running agent's connection is not
  // taken over by the broker.
  options.clientId = config.nas_identifier + "-doctor";
  options.username = config.nas_identifier;
  options.password = config.nas_access_key;
  // With a clean session the broker keeps no subscription or queued messages for this client id
  // once the check has disconnected.
  options.cleanSession = true;
  options.socksProxy = socksProxyForBroker(config.mqtt_host);
  options.tls = config.mqtt_tls;
  // These limits have to run out before kDoctorLineLimit does, or bounded() reports only that no
  // outcome came and the exact error is lost.
  options.connectLimit = seconds(4);
  options.ackLimit = seconds(4);
  line.proxy = withoutCredentials(options.socksProxy);
  const std::string where = config.mqtt_host + ":" + std::to_string(config.mqtt_port) +
                            (config.mqtt_tls ? " over TLS" : "");
  MqttClient client(options);
  if (std::optional<std::string> error = client.connect()) {
    line.detail = where + ": " + *error;
    return line;
  }
  // Level 4 is how MQTT 3.1.1 names itself in CONNECT; any other value is shown as 3.1.
  const std::string level = client.protocolLevel() == 4 ? "MQTT 3.1.1" : "MQTT 3.1";
  const std::string topic = "orv_nas_events/" + config.nas_identifier;
  const SubscribeResult subscribed = client.subscribe(topic, 1);
  char code[8];
  // Shown in hex as the MQTT standard writes it: 1, a grant at QoS 1, becomes 0x01, and 128, the
  // failure code, becomes 0x80.
  std::snprintf(code, sizeof code, "0x%02X", subscribed.returnCode);
  // Comes before the outcome is looked at, so the connection is closed in order whether the
  // subscription was granted, refused or not answered.
  client.disconnect(std::chrono::seconds(1));
  switch (subscribed.status) {
    case SubscribeResult::Status::Granted:
      line.ok = true;
      line.detail = where + ": CONNACK accepted (" + level + "), SUBACK " + code + " for " + topic +
                    ", DISCONNECT sent";
      break;
    case SubscribeResult::Status::Refused:
      line.detail = where + ": CONNACK accepted (" + level + "), SUBACK " + code +
                    " refused the subscription to " + topic;
      break;
    default:
      line.detail = where + ": CONNACK accepted (" + level + "), no SUBACK for " + topic;
  }
  return line;
}

PeerLine checkPortal(const Config& config) {
  PeerLine line;
  line.peer = "portal";
  HttpRequest request;
  request.url = config.portal_url + "/webradius";
  // The check ends once the connection stands, so the path in the URL is not requested and the
  // portal sees no login attempt.
  request.connectOnly = true;
  line.proxy = withoutCredentials(proxyFor(ProxySettings::fromEnvironment(), request.url));
  if (!isValidHttpUrl(request.url)) {
    line.detail = "no request can be built for " + config.portal_url;
    return line;
  }
  // Only picks the wording of the success line; whether TLS is used follows from the URL given to
  // the client.
  const bool tls =
      config.portal_url.rfind("https:", 0) == 0 || config.portal_url.rfind("HTTPS:", 0) == 0;
  HttpClient http{HttpClient::Options{kDoctorLineLimit}};
  const HttpResult result = http.perform(request);
  if (!result.ok) {
    line.detail = result.error;
    return line;
  }
  line.ok = true;
  line.detail = tls ? "TCP connected, TLS verified (no request sent)"
                    : "TCP connected (plain http; no request sent)";
  return line;
}

// Runs `check` on a thread of its own, and gives up on it after the limit:
// the process ends soon after, whatever it is still waiting on.
PeerLine bounded(const char* peer, const std::function<PeerLine()>& check) {
  // Held by a shared_ptr in both threads, so a check that finishes after the wait was given up
  // still writes to live memory.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<PeerLine> line;
  };
  auto shared = std::make_shared<Shared>();
  // The function is copied into the thread, but the lambdas from runDoctor inside it refer to the
  // caller's config. The config therefore has to outlive a check that was given up.
  std::thread([shared, check] {
    // Runs without the lock; only handing over the result takes it, so the wait below can time out
    // while the check is still busy.
    PeerLine line = check();
    std::lock_guard lock(shared->mutex);
    shared->line = std::move(line);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The condition also covers a check that finished before the wait began, and a wake-up without a
  // result goes back to waiting for the time left.
  if (shared->done.wait_for(lock, kDoctorLineLimit, [&] { return shared->line.has_value(); }))
    return *shared->line;
  return {peer, false,
          "no outcome within " + std::to_string(kDoctorLineLimit.count()) + " s, given up", ""};
}

}  // namespace

bool runDoctor(const Config& config, bool asJson) {
  if (!config.unusable_overrides.empty()) {
    // Printed to stderr, so with asJson the standard output still holds nothing but the JSON
    // object.
    for (const std::string& problem : config.unusable_overrides)
      std::fprintf(stderr, "%s\n", problem.c_str());
  }
  // The names here serve only the line bounded() makes when it gives up; a finished check fills in
  // its own, so the two have to agree.
  const std::pair<const char*, std::function<PeerLine()>> peers[] = {
      {"cloud", [&] { return checkCloud(config); }},
      {"router", [&] { return checkRouter(config); }},
      {"broker", [&] { return checkBroker(config); }},
      {"portal", [&] { return checkPortal(config); }}};
  bool allGood = config.unusable_overrides.empty();
  std::string lines;
  for (const auto& [peer, check] : peers) {
    // One check after the other, so the whole run waits at most four times kDoctorLineLimit. A
    // failed peer does not stop the ones after it.
    PeerLine line = bounded(peer, check);
    allGood = allGood && line.ok;
    if (asJson) {
      if (!lines.empty()) lines += ',';
      lines += json::ObjectWriter()
                   .text("peer", line.peer)
                   .boolean("ok", line.ok)
                   .text("detail", line.detail)
                   .text("proxy", line.proxy)
                   .finish();
      continue;
    }
    std::string text = line.peer;
    // Pads the name to a fixed column: "cloud" gets three spaces and "router" two. resize would
    // also cut a name longer than eight characters.
    text.resize(8, ' ');
    text += (line.ok ? "ok      " : "FAILED  ") + line.detail + " (" + proxyText(line.proxy) + ")";
    // Outside text (an error, a code) cannot make a second line.
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    std::printf("%s\n", text.c_str());
    // Flushed line by line, so each outcome shows while the next check is still running, even when
    // the output goes to a pipe.
    std::fflush(stdout);
  }
  // The JSON form comes out only now, because its leading "ok" depends on all the checks.
  if (asJson)
    std::printf("%s\n", json::ObjectWriter()
                            .boolean("ok", allGood)
                            .rawJson("peers", "[" + lines + "]")
                            .finish()
                            .c_str());
  std::fflush(stdout);
  return allGood;
}

}  // namespace nas
