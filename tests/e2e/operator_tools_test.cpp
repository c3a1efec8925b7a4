// The operator's tools of the built agent, run as an operator would before
// and beside a real site: --check-config (every problem with the settings,
// one line each, exit 78; nothing sent) and --doctor (one line per peer in
// start-up order, exit 1 when any fails; never a kick, a portal request or
// a secret).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/captured_run.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
// Four peers, each given up after 10 s.
constexpr auto kDoctorWait = 70s;

// The newline at the end adds no empty line: "a\nb\n" gives two entries. Blank lines in between
// are kept, and empty text gives no entries.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test runs the built binary to its end with a changed copy of the site's settings. It then
// judges three things: the exit status, the printed lines and what the simulated peers recorded.
// Site and broker are new for every test, so their counts start at zero.
class OperatorToolsTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    auto env = site_.agentEnvironment(broker_.port());
    env["PATH"] = "/usr/bin:/bin";
    return env;
  }

  nas::testing::CapturedRun run(const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& env,
                                std::chrono::milliseconds wait = kWait) const {
    // The program's path comes first, as argv[0], and the arguments follow it.
    std::vector<std::string> argv{NAS_AGENT_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return nas::testing::runToEnd(argv, env, wait);
  }

  // Holds only for the time since the fixture was made, so a test that also runs --doctor cannot
  // use it. The broker is asked through its log, which names each client that connects.
  void expectNothingSent() const {
    EXPECT_EQ(site_.cloud().requestCount(), 0u);
    EXPECT_EQ(site_.router().loginCount(), 0u);
    EXPECT_EQ(site_.router().calls().size(), 0u);
    EXPECT_EQ(site_.portal().requestCount(), 0u);
    for (const auto& line : broker_.logLines())
      EXPECT_EQ(line.find("New client connected"), std::string::npos) << line;
  }

  // Weaker than expectNothingSent(): the doctor may log in and read the router's lists, but it may
  // change nothing there. Requests to the portal outside its expected path count as well.
  void expectNoKickAndNoPortalRequest() const {
    EXPECT_TRUE(site_.router().callsTo("ppp_online/kick").empty());
    EXPECT_EQ(site_.portal().requestCount(), 0u);
    EXPECT_TRUE(site_.portal().strayRequests().empty());
  }

  // Standard output and standard error are searched together, since either could carry a secret.
  void expectNoSecrets(const nas::testing::CapturedRun& run) const {
    std::vector<std::string> lines = linesOf(run.out);
    for (const std::string& line : linesOf(run.err)) lines.push_back(line);
    nas::testing::expectNoSecretsIn(lines, nas::testing::siteSecrets(site_));
  }

  // Nothing listens on a port that is free, so a connection to it is refused at once and no peer
  // has to be stopped.
  std::string closedUrl(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(nas::testing::freePort());
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
};

TEST_F(OperatorToolsTest, CheckConfigPassesTheSiteSettingsAndSendsNothing) {
  const auto result = run({"--check-config"}, environment());
  // The status is optional and is dereferenced next, so the test has to stop here when it is
  // empty.
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 0) << result.err;
  EXPECT_EQ(result.err, "settings: no problem found\n");
  // The verdict goes to standard error; standard output stays empty.
  EXPECT_EQ(result.out, "");
  expectNothingSent();
}

struct BadSetting {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::map<std::string, std::string> changes;  // "" value with key "-NAME": unset NAME
  std::string line;                            // the one error line expected
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as the
// struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from OperatorToolsTest.
class BadSettingTest : public OperatorToolsTest,
                       public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, IsReportedOnOneLineAndExits78) {
  auto env = environment();
  for (const auto& [name, value] : GetParam().changes) {
    // The key "-NAS_HTTP_ENDPOINT" removes NAS_HTTP_ENDPOINT from the environment, which differs
    // from setting it to "". The value beside such a key is ignored.
    if (name.front() == '-')
      env.erase(name.substr(1));
    else
      env[name] = value;
  }
  const auto result = run({"--check-config"}, env);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 78) << result.err;
  // The full output is compared, so one wrong setting must not draw a second message after it.
  EXPECT_EQ(linesOf(result.err), (std::vector<std::string>{"error: " + GetParam().line,
                                                           "settings: 1 error, 0 warnings"}))
      << result.err;
  expectNothingSent();
  expectNoSecrets(result);
}

// The numeric cases sit just past their limits: 65536 for a port and 65 for the concurrency. The
// URL messages show two strings, the setting as given and the full URL made from it, so
// "api.example" appears again as "api.example/callback/client".
INSTANTIATE_TEST_SUITE_P(
    CheckConfig, BadSettingTest,
    ::testing::Values(
        BadSetting{"RouterUrlWithoutScheme",
                   {{"NAS_HTTP_ENDPOINT", "192.168.1.1"}},
                   "NAS_HTTP_ENDPOINT \"192.168.1.1\" gives no http(s) URL with a host "
                   "(\"192.168.1.1/Action/login\")"},
        BadSetting{"RouterUrlAbsent",
                   {{"-NAS_HTTP_ENDPOINT", ""}},
                   "NAS_HTTP_ENDPOINT \"\" gives no http(s) URL with a host "
                   "(\"/Action/login\")"},
        BadSetting{"CloudUrlWithoutScheme",
                   {{"ORV_API_URL", "api.example"}},
                   "ORV_API_URL \"api.example\" gives no http(s) URL with a host "
                   "(\"api.example/callback/client\")"},
        BadSetting{"PortalUrlOtherScheme",
                   {{"NAS_PORTAL_URL", "ftp://portal.example"}},
                   "NAS_PORTAL_URL \"ftp://portal.example\" gives no http(s) URL with a host "
                   "(\"ftp://portal.example/webradius\")"},
        BadSetting{"BrokerPortOutOfRange",
                   {{"ORV_MQTT_PORT", "65536"}},
                   "ORV_MQTT_PORT is not a port number (1 to 65535): \"65536\""},
        BadSetting{"ConcurrencyOutOfRange",
                   {{"NAS_PORTAL_CONCURRENCY", "65"}},
                   "NAS_PORTAL_CONCURRENCY is not a number of requests (1 to 64): \"65\""},
        BadSetting{
            "TlsNotZeroOrOne", {{"ORV_MQTT_TLS", "yes"}}, "ORV_MQTT_TLS is not 0 or 1: \"yes\""},
        BadSetting{
            "DryRunNotZeroOrOne", {{"NAS_DRY_RUN", "true"}}, "NAS_DRY_RUN is not 0 or 1: \"true\""},
        BadSetting{"IntervalGivesNoSchedule",
                   {{"EXECUTE_INTERVAL_MIN", "5m"}},
                   "EXECUTE_INTERVAL_MIN \"5m\" gives no check schedule (it is not a whole number "
                   "of minutes): no periodic check will run, only the one at start-up"},
        BadSetting{"IdentifierEmpty",
                   {{"ORV_NAS_IDENTIFIER", ""}},
                   "ORV_NAS_IDENTIFIER is empty or absent (and no credential file gives it)"},
        BadSetting{"MetricsAddressNoIp",
                   {{"NAS_METRICS_ADDR", "localhost:9100"}},
                   "NAS_METRICS_ADDR is not an IP address and a port number (1 to 65535) as "
                   "host:port: \"localhost:9100\""},
        BadSetting{"ControlSocketDirectoryMissing",
                   {{"NAS_CONTROL_SOCKET", "/nonexistent-dir/control.sock"}},
                   "control socket not made: its directory /nonexistent-dir does not exist"},
        BadSetting{"CaFileMissing",
                   {{"SSL_CERT_FILE", "/nonexistent-ca.pem"}},
                   "SSL_CERT_FILE /nonexistent-ca.pem cannot be read: No such file or directory"}),
    [](const ::testing::TestParamInfo<BadSetting>& info) { return info.param.name; });

TEST_F(OperatorToolsTest, CheckConfigListsEveryProblemAndWarnsOfUnknownVariables) {
  auto env = environment();
  // 0 is just below the port range; the case table above has the value just above it.
  env["ORV_MQTT_PORT"] = "0";
  env["NAS_HTTP_ENDPOINT"] = "router.lan";
  env["NAS_HTTP_ENDPIONT"] = "http://192.168.1.1";  // a typo beside the real one
  env["NAS_WHATEVER"] = "1";
  const auto result = run({"--check-config"}, env);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 78);
  // The order counts: errors come first, then warnings, then the totals. Only the name close to a
  // real one gets a suggestion; NAS_WHATEVER resembles none and gets the bare warning.
  EXPECT_EQ(linesOf(result.err),
            (std::vector<std::string>{
                "error: ORV_MQTT_PORT is not a port number (1 to 65535): \"0\"",
                "error: NAS_HTTP_ENDPOINT \"router.lan\" gives no http(s) URL with a host "
                "(\"router.lan/Action/login\")",
                "warning: unknown variable NAS_HTTP_ENDPIONT is not read by the agent (did you "
                "mean NAS_HTTP_ENDPOINT?)",
                "warning: unknown variable NAS_WHATEVER is not read by the agent",
                "settings: 2 errors, 2 warnings"}))
      << result.err;
  expectNothingSent();
}

TEST_F(OperatorToolsTest, CheckConfigWithWarningsOnlyExitsZero) {
  auto env = environment();
  // The site's own settings stay complete, so the misspelt extra variable is the sole finding.
  env["ORV_MQTT_HOTS"] = "broker.example";
  const auto result = run({"--check-config"}, env);
  ASSERT_TRUE(result.status);
  // Warnings alone leave the status at 0, so a start script that checks it is not stopped by them.
  EXPECT_EQ(*result.status, 0);
  EXPECT_EQ(linesOf(result.err),
            (std::vector<std::string>{"warning: unknown variable ORV_MQTT_HOTS is not read by "
                                      "the agent (did you mean ORV_MQTT_HOST?)",
                                      "settings: 0 errors, 1 warning"}));
}

TEST_F(OperatorToolsTest, CheckConfigFindsAnUnreadableCredentialFile) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("nas-check-" + std::to_string(getpid()));
  // A directory fails to be read as a file even for root, whom missing permissions would not stop.
  std::filesystem::create_directories(directory /
                                      "NAS_HTTP_PASSWORD");  // a directory, unreadable as a file
  auto env = environment();
  // With the variable gone, the password has to come from the credentials directory.
  env.erase("NAS_HTTP_PASSWORD");
  env["CREDENTIALS_DIRECTORY"] = directory.string();
  const auto result = run({"--check-config"}, env);
  // Removed before the first assertion, which could otherwise leave the test with the directory
  // still there.
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 78);
  // Searches for the start of the message only, as the reason that follows it is not fixed here.
  EXPECT_NE(result.err.find("error: credential " + (directory / "NAS_HTTP_PASSWORD").string() +
                            " cannot be read"),
            std::string::npos)
      << result.err;
  expectNothingSent();
}

TEST_F(OperatorToolsTest, CheckConfigFirstStopsTheAgentBeforeItSendsAnything) {
  auto env = environment();
  env["ORV_API_URL"] = "api.example";
  const auto result = run({"--check-config-first"}, env);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 78);
  // Only the closing line is compared; the message for this setting is already covered by the case
  // table above.
  EXPECT_EQ(linesOf(result.err).back(), "settings: 1 error, 0 warnings");
  expectNothingSent();
}

TEST_F(OperatorToolsTest, DoctorWithEverythingUpSaysOkForEachPeerInStartUpOrder) {
  site_.router().setOnlineDevices(
      {{"02:00:00:00:00:a1", "192.168.10.21", "a"}, {"02:00:00:00:00:b1", "192.168.10.31", "b"}});
  // One session for a1 beside two online devices gives the "2 online, 1 authenticated" expected
  // below.
  site_.router().setSessions({{601, "02:00:00:00:00:a1", "alice", "192.168.10.21"}});
  const auto result = run({"--doctor"}, environment(), kDoctorWait);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 0) << result.out << result.err;
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  // Names are padded to eight columns, so the result begins at the same place on each line.
  // StoppedPeerTest relies on this too.
  const char* peers[] = {"cloud   ok", "router  ok", "broker  ok", "portal  ok"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i].rfind(peers[i], 0), 0u) << lines[i];
  EXPECT_NE(lines[1].find("2 online, 1 authenticated"), std::string::npos) << lines[1];
  // 0x01 in a SUBACK means that the broker granted the subscription with QoS 1.
  EXPECT_NE(lines[2].find("SUBACK 0x01"), std::string::npos) << lines[2];
  // The broker writes its log on its own time, so the line is awaited. It shows that the doctor
  // took leave properly and did not just drop the connection.
  EXPECT_TRUE(broker_.waitForLog("Received DISCONNECT from " + site_.options().identifier, kWait));
  // These exact counts belong to the first run, so they must be checked before the JSON run below
  // adds its own requests.
  EXPECT_EQ(site_.cloud().requestCount(), 1u);
  EXPECT_EQ(site_.router().loginCount(), 1u);
  EXPECT_EQ(site_.router().calls().size(), 2u);
  expectNoKickAndNoPortalRequest();
  expectNoSecrets(result);

  const auto json = run({"--doctor", "--json"}, environment(), kDoctorWait);
  ASSERT_TRUE(json.status);
  EXPECT_EQ(*json.status, 0);
  // Compares only the beginning, which fixes the order of the keys and puts the cloud first among
  // the peers.
  EXPECT_EQ(json.out.rfind("{\"ok\":true,\"peers\":[{\"peer\":\"cloud\",\"ok\":true,", 0), 0u)
      << json.out;
  expectNoSecrets(json);
}

struct StoppedPeer {
  const char* name;
  // Both the index of the output line and the choice of peer to break in the test's switch.
  std::size_t failingLine;  // 0 cloud, 1 router, 2 broker, 3 portal
};

void PrintTo(const StoppedPeer& c, std::ostream* os) { *os << c.name; }

class StoppedPeerTest : public OperatorToolsTest,
                        public ::testing::WithParamInterface<StoppedPeer> {};

TEST_P(StoppedPeerTest, DoctorFailsExactlyThatLine) {
  auto env = environment();
  // Three peers are made unreachable through a URL to a closed port, each with the scheme given
  // here; the broker is really stopped. The other peers stay up, so their lines must still say ok.
  switch (GetParam().failingLine) {
    case 0:
      env["ORV_API_URL"] = closedUrl("https");
      break;
    case 1:
      env["NAS_HTTP_ENDPOINT"] = closedUrl("http");
      break;
    case 2:
      broker_.stop();
      break;
    case 3:
      env["NAS_PORTAL_URL"] = closedUrl("https");
      break;
  }
  const auto result = run({"--doctor"}, env, kDoctorWait);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 1) << result.out;
  const std::vector<std::string> lines = linesOf(result.out);
  // All four lines are expected even when the first peer fails: one failure does not end the
  // examination.
  ASSERT_EQ(lines.size(), 4u) << result.out;
  for (std::size_t i = 0; i < 4; ++i) {
    const bool failing = i == GetParam().failingLine;
    // The result starts at column 8: "router  FAILED" gives "FAILED" from six characters, "cloud
    // ok" gives "ok" from two.
    EXPECT_EQ(lines[i].substr(8, failing ? 6 : 2), failing ? "FAILED" : "ok") << lines[i];
  }
  expectNoKickAndNoPortalRequest();
  expectNoSecrets(result);
}

// The numbers follow the doctor's output order, so a change to that order has to be made here as
// well.
INSTANTIATE_TEST_SUITE_P(Doctor, StoppedPeerTest,
                         ::testing::Values(StoppedPeer{"Cloud", 0}, StoppedPeer{"Router", 1},
                                           StoppedPeer{"Broker", 2}, StoppedPeer{"Portal", 3}),
                         [](const ::testing::TestParamInfo<StoppedPeer>& info) {
                           return info.param.name;
                         });

TEST_F(OperatorToolsTest, DoctorSaysWhenTheRouterRefusesTheLogin) {
  auto env = environment();
  // Only the agent's setting changes; the simulated router keeps its own password and so refuses
  // the login.
  env["NAS_HTTP_PASSWORD"] = "wrong-password";
  const auto result = run({"--doctor"}, env, kDoctorWait);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(*result.status, 1);
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[1].rfind("router  FAILED  login refused", 0), 0u) << lines[1];
  // This password is not one of the site's secrets, so expectNoSecrets() would not look for it.
  EXPECT_EQ(result.out.find("wrong-password"), std::string::npos);
  expectNoSecrets(result);
}

}  // namespace
