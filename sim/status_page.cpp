/*
 * Combines what the fake peers and the demo life report into one SiteStatus and serves it over
 * HTTP as HTML or JSON. A request waits its turn, then calls status(), which runs notice() to fold
 * new portal requests and router calls into the per-MAC activity, reads the current lists and
 * hands the snapshot to a render function. A background thread also runs notice(), so events get a
 * timely stamp when nobody has the page open. The activity, both read positions and the last
 * searched MAC are shared between these threads under mutex_, while stopMutex_ guards just the
 * stop flag.
 */
#include "sim/status_page.h"

#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace sim {
namespace {

using namespace std::chrono_literals;

// Works on one source character at a time, so the ampersands it inserts are not escaped again.
// Both quote characters are covered because results also go into quoted attributes, not just
// element text.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string clockTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // The reentrant form fills a local struct; handlers may format times on several threads at once,
  // and localtime would share one static result. The time shown is in the server's time zone.
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string clockTime(const std::optional<DeviceStatus::TimePoint>& when) {
  return when ? clockTime(*when) : "never";
}

// Gives whole seconds, dropping the fraction (12.9 s becomes 12), or JSON null when the event has
// not happened.
nlohmann::json unixSeconds(const std::optional<DeviceStatus::TimePoint>& when) {
  if (!when) return nullptr;
  return std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
}

// The words double as class names: the style sheet colours td.yes and td.no, so changing them
// loses the colouring.
std::string yesNo(bool value) { return value ? "yes" : "no"; }

const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin:1em 0}"
    "th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left}"
    "th{background:#eee}tr.offline td{color:#999}"
    "td.yes{color:#070;font-weight:bold}td.no{color:#a00}"
    "td.mac{font-family:monospace}.note{color:#555}";

// Replaces the content every two seconds; without scripts the page reloads.
const char kScript[] =
    "setInterval(function(){fetch('/live',{cache:'no-store'})"
    ".then(function(r){if(!r.ok)throw r;return r.text();})"
    ".then(function(t){document.getElementById('live').innerHTML=t;})"
    ".catch(function(){document.getElementById('live').setAttribute('data-stale','yes');});"
    "},2000);";

}  // namespace

// Builds just the fragment that sits inside the page's live element, because the same text is the
// reply to /live and replaces that element's content.
std::string statusContentHtml(const SiteStatus& status) {
  std::size_t online = 0, sessions = 0;
  for (const auto& device : status.devices) {
    online += device.online ? 1 : 0;
    // Counts rows that have a session, not sessions: two sessions on one MAC add one.
    sessions += device.sessionId ? 1 : 0;
  }
  std::string html;
  html += "<p class=\"summary\">At " + clockTime(status.at) + ": " +
          std::to_string(status.clients.size()) + " clients at the cloud service, " +
          std::to_string(online) + " devices on the router's LAN, " + std::to_string(sessions) +
          " portal sessions. Seen from the agent so far: " + std::to_string(status.cloudRequests) +
          " client-list fetches, " + std::to_string(status.routerLogins) + " router logins, " +
          std::to_string(status.routerCalls) + " router calls, " +
          std::to_string(status.portalRequests) + " portal requests.</p>\n";
  html +=
      "<table id=\"devices\"><thead><tr><th>Client</th><th>MAC</th><th>On the LAN</th>"
      "<th>IP</th><th>Portal session</th><th>Last portal auth by the agent</th>"
      "<th>Last kick by the agent</th></tr></thead><tbody>\n";
  for (const auto& d : status.devices) {
    const std::string session = d.sessionId ? "yes" : "no";
    html += "<tr class=\"device " + std::string(d.online ? "online" : "offline") +
            "\" data-mac=\"" + escaped(d.mac) + "\" data-client=\"" + escaped(d.client) +
            "\" data-online=\"" + yesNo(d.online) + "\" data-session=\"" + session + "\">";
    html += "<td class=\"client\">" +
            (d.client.empty() ? std::string("<span class=\"note\">not listed</span>")
                              : escaped(d.client)) +
            "</td>";
    html += "<td class=\"mac\">" + escaped(d.mac) +
            (d.hostname.empty() ? "" : " <span class=\"note\">" + escaped(d.hostname) + "</span>") +
            "</td>";
    html += "<td class=\"online " + yesNo(d.online) + "\">" + yesNo(d.online) + "</td>";
    html += "<td class=\"ip\">" + escaped(d.ip) + "</td>";
    html += "<td class=\"session " + session + "\">" +
            (d.sessionId ? "yes (id " + std::to_string(*d.sessionId) + ")" : std::string("no")) +
            "</td>";
    // With three requests, the last one refused, the cell reads like "14:02:07 (3 in all, last
    // refused)". The time and the count are set together in notice(), so "never" appears without a
    // count.
    html += "<td class=\"last-auth\">" + clockTime(d.lastAuth) +
            (d.auths > 0 ? " <span class=\"note\">(" + std::to_string(d.auths) + " in all" +
                               (d.lastAuthAccepted ? "" : ", last refused") + ")</span>"
                         : "") +
            "</td>";
    html += "<td class=\"last-kick\">" + clockTime(d.lastKick) +
            (d.kicks > 0 ? " <span class=\"note\">(" + std::to_string(d.kicks) + " in all)</span>"
                         : "") +
            "</td></tr>\n";
  }
  html += "</tbody></table>\n<h2>Recent happenings at the site</h2>\n<ul id=\"happenings\">\n";
  // Walks the list backwards, so its last entry is at the top of the page.
  for (auto it = status.happenings.rbegin(); it != status.happenings.rend(); ++it) {
    html += "<li>" + clockTime(it->when) + " " + escaped(it->text) + "</li>\n";
  }
  if (status.happenings.empty()) html += "<li class=\"note\">nothing yet</li>\n";
  html += "</ul>\n";
  return html;
}

// The id of the main element must stay the one the script looks up, and everything that should
// refresh has to come from statusContentHtml, since the script replaces nothing else.
std::string statusPageHtml(const SiteStatus& status) {
  return std::string(
             "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             "<title>nas-sim: demo site</title>"
             "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript><style>") +
         kStyle +
         "</style></head><body>\n<h1>Demo site</h1>\n"
         "<p class=\"note\">The simulated cloud service, router and portal, and what the agent "
         "did to them. A device on the LAN without a portal session is authenticated by the "
         "agent's next check; a device that its client drops gets kicked.</p>\n"
         "<main id=\"live\">\n" +
         statusContentHtml(status) + "</main>\n<script>" + kScript + "</script>\n</body></html>\n";
}

std::string statusJson(const SiteStatus& status) {
  // The ordered variant prints keys in the order they are added here; the plain json type would
  // sort them by name.
  nlohmann::ordered_json out;
  out["at"] = unixSeconds(status.at);
  out["counts"] = {{"cloud_requests", status.cloudRequests},
                   {"router_logins", status.routerLogins},
                   {"router_calls", status.routerCalls},
                   {"portal_requests", status.portalRequests}};
  // Set explicitly so that an empty list prints as [] and not as null; the same holds for the
  // devices and happenings.
  out["clients"] = nlohmann::ordered_json::array();
  for (const auto& client : status.clients) {
    // No password: the page is for watching, not for logging in.
    out["clients"].push_back(
        {{"name", client.name}, {"expired_at", client.expiredAt}, {"macs", client.macs}});
  }
  out["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : status.devices) {
    nlohmann::ordered_json device;
    device["mac"] = d.mac;
    device["client"] = d.client;
    device["hostname"] = d.hostname;
    device["online"] = d.online;
    device["ip"] = d.ip;
    device["session_id"] = d.sessionId ? nlohmann::ordered_json(*d.sessionId) : nullptr;
    device["last_auth"] = unixSeconds(d.lastAuth);
    device["last_auth_accepted"] = d.lastAuthAccepted;
    device["auths"] = d.auths;
    device["last_kick"] = unixSeconds(d.lastKick);
    device["kicks"] = d.kicks;
    out["devices"].push_back(std::move(device));
  }
  out["happenings"] = nlohmann::ordered_json::array();
  for (const auto& h : status.happenings) {
    out["happenings"].push_back({{"at", unixSeconds(h.when)}, {"text", h.text}});
  }
  // Prints on one line. Text from the peers may hold invalid UTF-8, for which dump() throws by
  // default; the replace handler writes a replacement character instead.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The routes are registered before the server starts, and the watcher thread starts last: if an
// earlier step throws, no running std::thread is left to be destroyed, which would end the
// process.
StatusPage::StatusPage(Site& site, const DemoLife& life, int port)
    : site_(site), life_(life), peer_([port] {
        PeerOptions options;
        options.port = port;
        options.threads = 8;
        return options;
      }()) {
  // Makes a handler from an exchange name, a content type and a render function. The handler
  // captures these by value because it outlives this constructor call.
  auto serve = [this](const char* exchange, const char* contentType, auto render) {
    return [this, exchange, contentType, render](const httplib::Request&, httplib::Response& res) {
      // When the turn is not granted, the handler leaves without calling status() or filling in a
      // response.
      if (!peer_.awaitTurn(exchange)) return;
      res.set_header("Cache-Control", "no-store");
      peer_.send(res, 200, render(status()), contentType);
    };
  };
  peer_.server().Get("/", serve("page", "text/html; charset=utf-8", statusPageHtml));
  // Counts a reload before rendering it. Handlers can run in parallel, so the counter is atomic
  // and needs no lock.
  peer_.server().Get("/live",
                     serve("live", "text/html; charset=utf-8", [this](const SiteStatus& s) {
                       ++contentReloads_;
                       return statusContentHtml(s);
                     }));
  peer_.server().Get("/status.json", serve("json", "application/json; charset=utf-8", statusJson));
  peer_.start();
  watcher_ = std::thread([this] { watch(); });
}

// Stops the server first, then the watcher, and joins the thread before the members it uses are
// destroyed.
StatusPage::~StatusPage() {
  peer_.stop();
  {
    // The watcher reads the flag under this mutex, so setting it here cannot slip in between its
    // test of the flag and its going to sleep, where the notification would be missed.
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopChanged_.notify_all();
  watcher_.join();
}

void StatusPage::watch() {
  while (true) {
    {
      std::unique_lock lock(stopMutex_);
      // Returns true once stopping_ is set and false after a 250 ms timeout, which leads to the
      // next look. The lock is released before notice(), so the destructor can set the flag while
      // a look is under way.
      if (stopChanged_.wait_for(lock, 250ms, [this] { return stopping_; })) return;
    }
    notice();
  }
}

void StatusPage::notice() {
  const auto now = std::chrono::system_clock::now();
  // Held for the whole pass, so the watcher and a request cannot both count the same record. The
  // router's record lock is taken while this one is held; code running under that lock must not
  // wait for mutex_.
  std::lock_guard lock(mutex_);
  FakePortal& portal = site_.portal();
  // The count check skips fetching the list when nothing is new.
  if (portal.requestCount() > portalSeen_) {
    const std::vector<PortalRequest> requests = portal.requests();
    for (std::size_t i = portalSeen_; i < requests.size(); ++i) {
      const std::string mac = requests[i].param("usrmac");
      // A request without a MAC belongs to no row, yet it still counts as seen below.
      if (mac.empty()) continue;
      Activity& activity = activity_[mac];
      activity.lastAuth = now;
      activity.lastAuthAccepted = requests[i].accepted;
      // Counts refused requests too; lastAuthAccepted tells the outcome of the latest one alone.
      ++activity.auths;
    }
    // Uses the size of the list just walked, not the earlier count. If 3 were seen, the count said
    // 4 and the list holds 5, entries 3 and 4 are handled and the position becomes 5.
    portalSeen_ = requests.size();
  }
  // The router's record offers no "since": its wait, with a condition that
  // holds at once, is a visit of the records under their own lock.
  site_.router().waitForCalls(
      [&](const std::vector<CallRecord>& calls) {
        for (std::size_t i = callsSeen_; i < calls.size(); ++i) {
          const CallRecord& call = calls[i];
          if (call.exchange() == "ppp_online/show" && call.param.is_object()) {
            auto keywords = call.param.find("KEYWORDS");
            // An empty keyword is a search of all sessions and leaves the remembered MAC alone:
            // search A, search "", kick still credits A.
            if (keywords != call.param.end() && keywords->is_string() &&
                !keywords->get<std::string>().empty()) {
              lastSearchedMac_ = keywords->get<std::string>();
            }
          } else if (call.exchange() == "ppp_online/kick" && call.keyAccepted &&
                     !lastSearchedMac_.empty()) {
            // The remembered MAC is a member and is not cleared here, so a search seen in one pass
            // matches a kick seen in the next, and several kicks after one search all go to the
            // same MAC.
            Activity& activity = activity_[lastSearchedMac_];
            activity.lastKick = now;
            ++activity.kicks;
          }
        }
        callsSeen_ = calls.size();
        return true;
      },
      0ms);
}

// Each source is read separately, so the lists and counters may be moments apart rather than from
// a single instant.
SiteStatus StatusPage::status() {
  notice();
  SiteStatus status;
  status.at = std::chrono::system_clock::now();
  status.clients = life_.clients();
  status.happenings = life_.happenings();
  const std::vector<LanDevice> lan = site_.router().onlineDevices();
  const std::vector<AuthSession> sessions = site_.router().sessions();
  status.routerLogins = site_.router().loginCount();
  status.portalRequests = site_.portal().requestCount();
  status.cloudRequests = site_.cloud().requestCount();

  // Taken only now because notice() locks the same non-recursive mutex itself; calling it with the
  // lock held would deadlock.
  std::lock_guard lock(mutex_);
  // The number of calls already folded into the activity, so this counter agrees with the kicks
  // shown.
  status.routerCalls = callsSeen_;
  std::set<std::string> shown;
  // Adds one row per MAC; later calls for the same MAC do nothing. If two clients list a MAC, the
  // row names the first.
  auto row = [&](const std::string& mac, const std::string& client) {
    if (!shown.insert(mac).second) return;
    DeviceStatus device;
    device.mac = mac;
    device.client = client;
    for (const auto& on : lan) {
      if (on.mac != mac) continue;
      device.online = true;
      device.ip = on.ip.value_or("");
      device.hostname = on.hostname;
    }
    // Does not stop at a match: for sessions 5 and 9 of one MAC, in that order, the row shows 9.
    for (const auto& session : sessions) {
      if (session.mac == mac) device.sessionId = session.id;
    }
    // Looks up with find() because operator[] would add an empty activity for each MAC shown.
    if (auto found = activity_.find(mac); found != activity_.end()) {
      device.lastAuth = found->second.lastAuth;
      device.lastAuthAccepted = found->second.lastAuthAccepted;
      device.auths = found->second.auths;
      device.lastKick = found->second.lastKick;
      device.kicks = found->second.kicks;
    }
    status.devices.push_back(std::move(device));
  };
  // The clients come first so that their devices get a name. Were the LAN list first, a listed
  // device would take its row with an empty client and show as not listed.
  for (const auto& client : status.clients) {
    for (const auto& mac : client.macs) row(mac, client.name);
  }
  for (const auto& on : lan) row(on.mac, "");
  for (const auto& session : sessions) row(session.mac, "");
  // Keeps devices visible that were authenticated or kicked but are now in none of the other
  // lists.
  for (const auto& [mac, activity] : activity_) row(mac, "");
  return status;
}

}  // namespace sim
