/*
 * Checks the lines settingsProblems() returns, as text with their severity and in order. Each test
 * starts from goodConfig(), spoils what it is about and compares the whole list, so an unexpected
 * extra problem fails it too. Environment names and values are passed in by the tests; the files
 * and ports looked at are those of the machine running them.
 */
#include "core/settings_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nas {
namespace {

// A configuration every peer would accept.
Config goodConfig() {
  // Fields not set here keep the defaults of Config.
  Config config;
  config.nas_identifier = "nas-0001";
  config.nas_access_key = "key";
  config.nas_http_endpoint = "http://192.168.1.1";
  config.nas_http_username = "admin";
  config.nas_http_password = "secret";
  config.execute_interval_min = "1";
  config.cloud_api_url = kBuiltInCloudApiUrl;
  config.mqtt_host = kBuiltInMqttHost;
  config.portal_url = kBuiltInPortalUrl;
  config.portal_redirect_url = kBuiltInPortalRedirectUrl;
  config.login_prefix = kBuiltInLoginPrefix;
  return config;
}

VariableLookup lookupIn(std::map<std::string, std::string> variables) {
  // The map is captured by value, so the lookup does not depend on the caller's map. An absent
  // name gives nullopt, which differs from a variable set to an empty string.
  return [variables](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// Puts the severity in front in the same form as reportSettingsProblems(), so comparing strings
// covers it as well.
std::vector<std::string> lines(const std::vector<SettingsProblem>& problems) {
  std::vector<std::string> out;
  for (const SettingsProblem& problem : problems)
    out.push_back((problem.warning ? "warning: " : "error: ") + problem.line);
  return out;
}

// PATH lacks the agent's prefixes and the other two names are known, so none is reported. The
// empty lookup leaves both certificate variables unset, which skips those checks.
TEST(SettingsCheckTest, AGoodConfigurationHasNoProblem) {
  EXPECT_EQ(lines(settingsProblems(goodConfig(), {"ORV_NAS_IDENTIFIER", "PATH", "NAS_DRY_RUN"},
                                   lookupIn({}))),
            std::vector<std::string>{});
}

// PASWORD is one edit from the known name. PROT is two, as a swap costs two replacements, and that
// is the most still suggested. NAS_SOMETHING_ELSE has no known name that near, so its line ends
// without a suggestion.
TEST(SettingsCheckTest, UnknownVariablesUnderTheAgentsPrefixesAreWarnings) {
  struct Case {
    const char* name;
    std::vector<std::string> expected;
  } cases[] = {
      {"NAS_HTTP_PASWORD",
       {"warning: unknown variable NAS_HTTP_PASWORD is not read by the agent (did you mean "
        "NAS_HTTP_PASSWORD?)"}},
      {"ORV_MQTT_PROT",
       {"warning: unknown variable ORV_MQTT_PROT is not read by the agent (did you mean "
        "ORV_MQTT_PORT?)"}},
      {"NAS_SOMETHING_ELSE",
       {"warning: unknown variable NAS_SOMETHING_ELSE is not read by the agent"}},
      {"nas_http_endpoint", {}},  // another prefix: not the agent's
      {"EXECUTE_INTERVAL", {}},
      {"NAS_HTTP_PINNED_PUBKEY", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lines(settingsProblems(goodConfig(), {c.name}, lookupIn({}))), c.expected) << c.name;
}

// The doubled slash is found before the certificate directory is looked at, yet it is listed after
// it: this shows errors moving ahead while both groups keep their own order.
TEST(SettingsCheckTest, ErrorsComeBeforeWarningsInStartUpOrder) {
  Config config = goodConfig();
  config.unusable_overrides.push_back("ORV_MQTT_PORT is not a port number (1 to 65535): \"0\"");
  config.nas_http_username.clear();
  config.execute_interval_min = "-5";
  config.portal_url = "https://portal.example/";
  EXPECT_EQ(lines(settingsProblems(config, {"NAS_TYPO"},
                                   lookupIn({{"SSL_CERT_DIR", "/nonexistent-certs"}}))),
            (std::vector<std::string>{
                "error: ORV_MQTT_PORT is not a port number (1 to 65535): \"0\"",
                "error: NAS_HTTP_USERNAME is empty or absent (and no credential file gives it)",
                "error: EXECUTE_INTERVAL_MIN \"-5\" gives no check schedule (it is negative): no "
                "periodic check will run, only the one at start-up",
                "error: SSL_CERT_DIR entry /nonexistent-certs is no directory",
                "warning: NAS_PORTAL_URL \"https://portal.example/\" ends in \"/\": requests go to "
                "\"https://portal.example//webradius\", with a doubled slash",
                "warning: unknown variable NAS_TYPO is not read by the agent"}));
}

// The directory is checked before the file, so this line comes out only where /etc/hostname exists
// and the user running the test may write in /etc.
TEST(SettingsCheckTest, AFileAtTheControlSocketPathThatIsNoSocketIsAnError) {
  Config config = goodConfig();
  config.control_socket = "/etc/hostname";
  EXPECT_EQ(lines(settingsProblems(config, {}, lookupIn({}))),
            std::vector<std::string>{
                "error: control socket not made: /etc/hostname exists and is no socket"});
}

TEST(SettingsCheckTest, AMetricsAddressInUseIsAnErrorOnlyWhenStartingNow) {
  // Stands in for a running agent. It stays open through both calls, so the address is in use each
  // time.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0 here, so the system picks a free one; getsockname() below reads it back
  // for the configuration.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  Config config = goodConfig();
  config.metrics_host = "127.0.0.1";
  config.metrics_port = ntohs(address.sin_port);
  // Both modes share this text; only the severity and the hint about a running agent differ.
  const std::string line = "NAS_METRICS_ADDR cannot be listened on: 127.0.0.1 port " +
                           std::to_string(config.metrics_port) + ": Address already in use";
  EXPECT_EQ(lines(settingsProblems(config, {}, lookupIn({}), false)),
            std::vector<std::string>{"warning: " + line + " (by an agent already running?)"});
  EXPECT_EQ(lines(settingsProblems(config, {}, lookupIn({}), true)),
            std::vector<std::string>{"error: " + line});
  close(holder);
}

}  // namespace
}  // namespace nas
