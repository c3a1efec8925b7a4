// The status page tells each device's state at the router and what was done
// to it, read back as JSON and as a real browser renders it.
#include "sim/status_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "sim/digest.h"
#include "tests/support/net.h"
#include "tests/support/spawn.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kKicked[] = "02:5a:00:00:01:00";         // guest0001, has a session at start
constexpr char kAuthenticated[] = "02:5a:00:00:02:00";  // guest0002, gets one from the portal
constexpr char kAway[] = "02:5a:00:00:04:00";           // guest0004, not on the LAN

// Plays the agent's part by hand: a portal request, and a session search
// and kick at the router, exactly as the agent makes them.
class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override { life_.populate(4); }

  void authenticateAtPortal(const std::string& user, const std::string& mac,
                            const std::string& ip) {
    httplib::Client portal(site_.portal().baseUrl());
    portal.set_ca_cert_path(site_.caFile().c_str());
    portal.enable_server_certificate_verification(true);
    auto res = portal.Get("/webradius?fail=x&passwd=pw-" + user + "&success=x&usrip=" + ip +
                          "&usrmac=" + mac + "&usrname=" + user);
    ASSERT_TRUE(res);
  }

  std::string login() {
    const RouterCredentials& credentials = site_.router().credentials();
    Json body = {{"pass", base64(credentials.loginPrefix + credentials.password)},
                 {"passwd", md5Hex(credentials.password)},
                 {"remember_password", ""},
                 {"username", credentials.username}};
    auto res = router().Post("/Action/login", body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    const std::string cookie = res->get_header_value("Set-Cookie");
    return cookie.substr(9, cookie.find(';') - 9);  // after "sess_key="
  }

  Json call(const std::string& key, const std::string& func, const std::string& action,
            const Json& param) {
    Json body = {{"action", action}, {"func_name", func}, {"param", param}};
    auto res = router().Post("/Action/call", {{"Cookie", "sess_key=" + key}}, body.dump(),
                             "application/json; charset=UTF-8");
    EXPECT_TRUE(res);
    return res ? Json::parse(res->body) : Json();
  }

  Json search(const std::string& key, const std::string& keyword) {
    return call(key, "ppp_online", "show",
                {{"FINDS", "username,name,ip_addr,mac,phone,comment"},
                 {"KEYWORDS", keyword},
                 {"ORDER", keyword.empty() ? "" : "asc"},
                 {"ORDER_BY", keyword.empty() ? "" : "auth_time"},
                 {"TYPE", "data,total"},
                 {"limit", "0,100000"}});
  }

  void kick(const std::string& key, std::int64_t id) {
    call(key, "ppp_online", "kick", {{"id", id}});
  }

  // Searches the MAC's sessions and kicks each, as the agent does.
  void kickMac(const std::string& key, const std::string& mac) {
    const Json found = search(key, mac);
    for (const auto& row : found["Data"]["data"]) kick(key, row["id"].get<std::int64_t>());
  }

  Json statusJson() {
    httplib::Client client(page_.url().substr(0, page_.url().size() - 1));
    auto res = client.Get("/status.json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->body.find("pw-"), std::string::npos) << "the page shows no passwords";
    return Json::parse(res->body);
  }

  static Json deviceIn(const Json& status, const std::string& mac) {
    for (const auto& device : status["devices"]) {
      if (device["mac"] == mac) return device;
    }
    ADD_FAILURE() << mac << " is not on the page";
    return Json::object();
  }

  httplib::Client router() { return httplib::Client(site_.router().baseUrl()); }

  Site site_;
  DemoLife life_{site_, DemoLifeOptions{}, DemoLife::Publisher{}};
  StatusPage page_{site_, life_};
};

TEST_F(StatusPageTest, JsonShowsRouterStateAndWhatTheAgentDid) {
  authenticateAtPortal("guest0002", kAuthenticated, "10.20.0.3");
  kickMac(login(), kKicked);

  const Json status = statusJson();
  ASSERT_EQ(status["clients"].size(), 4u);

  const Json authenticated = deviceIn(status, kAuthenticated);
  EXPECT_EQ(authenticated["client"], "guest0002");
  EXPECT_EQ(authenticated["online"], true);
  EXPECT_EQ(authenticated["ip"], "10.20.0.3");
  EXPECT_TRUE(authenticated["session_id"].is_number());
  EXPECT_EQ(authenticated["auths"], 1);
  EXPECT_EQ(authenticated["last_auth_accepted"], true);
  EXPECT_TRUE(authenticated["last_auth"].is_number());
  EXPECT_TRUE(authenticated["last_kick"].is_null());

  const Json kicked = deviceIn(status, kKicked);
  EXPECT_EQ(kicked["online"], true);
  EXPECT_TRUE(kicked["session_id"].is_null());
  EXPECT_EQ(kicked["kicks"], 1);
  EXPECT_TRUE(kicked["last_kick"].is_number());
  EXPECT_TRUE(kicked["last_auth"].is_null());

  const Json away = deviceIn(status, kAway);
  EXPECT_EQ(away["online"], false);
  EXPECT_EQ(away["ip"], "");

  EXPECT_EQ(deviceIn(status, "02:5a:ff:ff:ff:01")["client"], "");  // not the cloud's
  EXPECT_EQ(status["counts"]["portal_requests"], 1);
  EXPECT_EQ(status["counts"]["router_logins"], 1);
}

TEST_F(StatusPageTest, KickIsPutDownToTheMacSearchedBeforeItOnly) {
  const std::string key = login();
  const std::int64_t id = search(key, kKicked)["Data"]["data"][0]["id"].get<std::int64_t>();
  // A check's calls in between do not change whose session is kicked.
  search(key, "");
  call(key, "monitor_lanip", "show", Json::object());
  kick(key, id);
  // A kick the router turned away (stale key) did nothing.
  site_.router().expireSession();
  kick(key, id);
  page_.notice();

  const Json status = statusJson();
  EXPECT_EQ(deviceIn(status, kKicked)["kicks"], 1);
  for (const auto& device : status["devices"]) {
    if (device["mac"] != kKicked) {
      EXPECT_EQ(device["kicks"], 0) << device["mac"];
    }
  }
}

TEST(StatusPageHtmlTest, TextsFromThePeersAreEscaped) {
  SiteStatus status;
  DeviceStatus device;
  device.mac = "02:5a:<b>";
  device.hostname = "<img src=x onerror=alert(1)>";
  device.client = "a&b\"c";
  status.devices.push_back(device);
  status.happenings.push_back({std::chrono::system_clock::now(), "<script>x</script>"});
  for (const std::string& html : {statusPageHtml(status), statusContentHtml(status)}) {
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("<script>x"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("data-client=\"a&amp;b&quot;c\""), std::string::npos);
  }
}

// Runs chromium headless on `url` and returns the DOM it rendered ("" when
// it did not finish within the limit). Chromium runs in a process group of
// its own, killed as a whole if it overstays.
std::string renderedDom(const std::string& url, const std::string& profileDir) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> args{
      "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--disable-background-networking", "--disable-component-update",
      "--disable-sync",
      // Nothing but loopback, whatever the browser would like to look up.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--user-data-dir=" + profileDir,
      // Lets the page's reload timer run a few times before the DOM is taken.
      "--virtual-time-budget=5000", "--dump-dom", url};
  pid_t pid = -1;
  const int spawned = nas::testing::spawnProgram(
      pid, args, {{"PATH", "/usr/bin:/bin"}, {"HOME", profileDir}}, actions, &attributes);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return {};
  }

  std::string dom;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{out[0], POLLIN, 0};
    if (poll(&readable, 1, 500) <= 0) continue;
    char buffer[8192];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      finished = true;
      break;
    }
    dom.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  if (!finished) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Helpers left behind in its group (there should be none) go too.
  kill(-pid, SIGKILL);
  return finished ? dom : std::string();
}

// The rendered row of `mac`: its opening tag and cells.
std::string rowOf(const std::string& dom, const std::string& mac) {
  const std::string marker = "data-mac=\"" + mac + "\"";
  const auto at = dom.find(marker);
  if (at == std::string::npos) return {};
  const auto start = dom.rfind("<tr", at);
  const auto end = dom.find("</tr>", at);
  return dom.substr(start, end - start);
}

std::string cell(const std::string& row, const std::string& cls) {
  std::smatch match;
  if (!std::regex_search(row, match, std::regex("<td class=\"" + cls + "[^\"]*\">([^<]*)")))
    return "<none>";
  return match[1];
}

TEST_F(StatusPageTest, BrowserShowsEveryDeviceWithItsState) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-browser)";
  }
  authenticateAtPortal("guest0002", kAuthenticated, "10.20.0.3");
  kickMac(login(), kKicked);
  nas::testing::TempDir profile("nas-chromium-");

  const std::string dom = renderedDom(page_.url(), profile.path());
  ASSERT_FALSE(dom.empty()) << "chromium gave no DOM";

  const std::string authenticated = rowOf(dom, kAuthenticated);
  EXPECT_NE(authenticated.find("data-online=\"yes\""), std::string::npos) << authenticated;
  EXPECT_NE(authenticated.find("data-session=\"yes\""), std::string::npos) << authenticated;
  EXPECT_EQ(cell(authenticated, "client"), "guest0002");
  EXPECT_EQ(cell(authenticated, "ip"), "10.20.0.3");
  EXPECT_NE(cell(authenticated, "last-auth").find(':'), std::string::npos);
  EXPECT_EQ(cell(authenticated, "last-kick"), "never");

  const std::string kicked = rowOf(dom, kKicked);
  EXPECT_NE(kicked.find("data-session=\"no\""), std::string::npos) << kicked;
  EXPECT_NE(cell(kicked, "last-kick").find(':'), std::string::npos) << kicked;

  const std::string away = rowOf(dom, kAway);
  EXPECT_NE(away.find("data-online=\"no\""), std::string::npos) << away;
  EXPECT_EQ(cell(away, "ip"), "");

  // Every device of every client is there.
  for (const auto& client : life_.clients()) {
    for (const auto& mac : client.macs) EXPECT_FALSE(rowOf(dom, mac).empty()) << mac;
  }
  // The page reloaded its content by itself, and the reload worked.
  EXPECT_GE(page_.contentReloads(), 1u);
  EXPECT_EQ(dom.find("data-stale=\"yes\""), std::string::npos);
}

}  // namespace
}  // namespace sim
