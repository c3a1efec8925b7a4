/*
 * Checks what Config::fromEnvironment() makes of the real process environment. The fixture clears
 * the variables in kVariables before a test, the test sets some with setenv, and a Config read
 * afterwards shows the outcome: its fields hold the values taken, and unusable_overrides holds one
 * line for a setting that was refused. A variable belongs to the process, so it stays set until it
 * is overwritten or unset, also from one table row or step to the next. Apart from the broker
 * port's, refusals are compared as whole lines, so rewording a message means changing it here too.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/environment_guard.h"

namespace nas {
namespace {

// Names cleared before a test. A variable that is listed starts out absent whatever the shell
// running the tests exported; a test that relies on a default needs its variable in this list.
const char* const kVariables[] = {"ORV_NAS_IDENTIFIER",
                                  "ORV_NAS_ACCESS_KEY",
                                  "NAS_HTTP_ENDPOINT",
                                  "NAS_HTTP_USERNAME",
                                  "NAS_HTTP_PASSWORD",
                                  "EXECUTE_INTERVAL_MIN",
                                  "ORV_API_URL",
                                  "ORV_MQTT_HOST",
                                  "ORV_MQTT_PORT",
                                  "NAS_PORTAL_URL",
                                  "NAS_PORTAL_REDIRECT_URL",
                                  "NAS_LOGIN_PREFIX",
                                  "NAS_PORTAL_CONCURRENCY",
                                  "NAS_ROUTER_CONCURRENCY",
                                  "NAS_MAX_DEVICES",
                                  "NAS_RECONCILE",
                                  "NAS_RECONCILE_MAX_DROP",
                                  "NAS_RECONCILE_MAX_KICKS",
                                  "ORV_MQTT_TLS",
                                  "NAS_HTTP_PINNED_PUBKEY",
                                  "NAS_HTTP_CA_FILE",
                                  "CREDENTIALS_DIRECTORY"};

// Clears the agent's variables for one test and puts them back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // std::nullopt makes a variable absent rather than empty. The difference matters, because an
  // empty EXECUTE_INTERVAL_MIN stays empty while an absent one becomes "1".
  void SetUp() override {
    for (const char* name : kVariables) environment_.set(name, std::nullopt);
  }
  // Tests call setenv directly and leave their values behind; putting the earlier ones back is
  // left to this member, not to a TearDown.
  testing::EnvironmentGuard environment_;
};

TEST_F(ConfigTest, AbsentVariablesGiveEmptyTextsAndIntervalOne) {
  Config config = Config::fromEnvironment();
  EXPECT_EQ(config.nas_identifier, "");
  EXPECT_EQ(config.nas_access_key, "");
  EXPECT_EQ(config.nas_http_endpoint, "");
  EXPECT_EQ(config.nas_http_username, "");
  EXPECT_EQ(config.nas_http_password, "");
  // The one of the six settings with a default: the other five stay empty when absent.
  EXPECT_EQ(config.execute_interval_min, "1");
  // The built-in endpoints as written out, not as the code's constants: a
  // changed default must show here.
  EXPECT_EQ(config.cloud_api_url, "https://api.ostrevan.example");
  EXPECT_EQ(config.mqtt_host, "mqtt.ostrevan.example");
  EXPECT_EQ(config.mqtt_port, 1883);
  EXPECT_EQ(config.portal_url, "https://portal.ostrevan.example");
  EXPECT_EQ(config.portal_redirect_url, "https://www.ostrevan.example/welcome");
  EXPECT_EQ(config.login_prefix, "lgnp_07");
}

// Each awkward character has a row of its own kind: spaces around the identifier, a quote inside
// the key, a space inside the password and one before the interval. All must come back unchanged,
// so neither trimming nor escaping may creep in while reading.
TEST_F(ConfigTest, ValuesAreTakenVerbatim) {
  setenv("ORV_NAS_IDENTIFIER", " nas-1 ", 1);
  setenv("ORV_NAS_ACCESS_KEY", "k\"ey", 1);
  setenv("NAS_HTTP_ENDPOINT", "http://192.0.2.1:8080", 1);
  setenv("NAS_HTTP_USERNAME", "admin", 1);
  setenv("NAS_HTTP_PASSWORD", "p ss", 1);
  setenv("EXECUTE_INTERVAL_MIN", " 5", 1);
  Config config = Config::fromEnvironment();
  EXPECT_EQ(config.nas_identifier, " nas-1 ");
  EXPECT_EQ(config.nas_access_key, "k\"ey");
  EXPECT_EQ(config.nas_http_endpoint, "http://192.0.2.1:8080");
  EXPECT_EQ(config.nas_http_username, "admin");
  EXPECT_EQ(config.nas_http_password, "p ss");
  EXPECT_EQ(config.execute_interval_min, " 5");
}

// Set but empty is kept here, unlike the endpoint overrides, where an empty text falls back to the
// built-in value.
TEST_F(ConfigTest, EmptyIntervalStaysEmpty) {
  setenv("EXECUTE_INTERVAL_MIN", "", 1);
  EXPECT_EQ(Config::fromEnvironment().execute_interval_min, "");
}

TEST_F(ConfigTest, OverridesReplaceBuiltInsAndEmptyCountsAsAbsent) {
  setenv("ORV_API_URL", "https://127.0.0.1:8443", 1);
  setenv("ORV_MQTT_HOST", "127.0.0.1", 1);
  setenv("ORV_MQTT_PORT", "11883", 1);
  // Set to an empty text on purpose: the built-in portal address must come back below, while the
  // four other overrides replace theirs.
  setenv("NAS_PORTAL_URL", "", 1);
  setenv("NAS_LOGIN_PREFIX", "abcd_12", 1);
  Config config = Config::fromEnvironment();
  EXPECT_EQ(config.cloud_api_url, "https://127.0.0.1:8443");
  EXPECT_EQ(config.mqtt_host, "127.0.0.1");
  EXPECT_EQ(config.mqtt_port, 11883);
  EXPECT_EQ(config.portal_url, "https://portal.ostrevan.example");
  EXPECT_EQ(config.login_prefix, "abcd_12");
}

// Works in three steps on the same variables: nothing set gives empty trust, a pin with an https
// endpoint is taken, and the same pin with an http endpoint is refused.
TEST_F(ConfigTest, RouterTrustIsReadAndItsProblemsReported) {
  EXPECT_TRUE(Config::fromEnvironment().router_trust.empty());
  const std::string pin = "sha256//p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+um6HYglKnXk=";
  setenv("NAS_HTTP_ENDPOINT", "https://192.168.1.1", 1);
  // Two pins separated by " ; ": the expected text joins them with a bare ";", so the spaces
  // around the separator are dropped. The same pin given twice is kept twice.
  setenv("NAS_HTTP_PINNED_PUBKEY", (pin + " ; " + pin).c_str(), 1);
  Config config = Config::fromEnvironment();
  EXPECT_EQ(config.router_trust.pinnedPublicKeys, pin + ";" + pin);
  EXPECT_EQ(config.router_trust.caFile, "");
  EXPECT_TRUE(config.unusable_overrides.empty());

  // Only the endpoint changes; the pin set above is still in the environment. Without TLS there is
  // no certificate to judge, so the trust stays empty and one line reports the pin, quoting the
  // endpoint.
  setenv("NAS_HTTP_ENDPOINT", "http://192.168.1.1", 1);
  config = Config::fromEnvironment();
  EXPECT_TRUE(config.router_trust.empty());
  EXPECT_EQ(config.unusable_overrides,
            std::vector<std::string>{"NAS_HTTP_PINNED_PUBKEY is set but NAS_HTTP_ENDPOINT is "
                                     "http://: without TLS it protects nothing "
                                     "(\"http://192.168.1.1\"; use https)"});
}

// Covers both ends of the range from outside (0 and 65536), a space inside, a sign, a word and a
// number with too many digits. The accepted end, 65535, follows the loop.
TEST_F(ConfigTest, PortOverrideThatIsNoPortIsReported) {
  for (const char* port : {"0", "65536", "18 83", "-1", "http", "188300"}) {
    setenv("ORV_MQTT_PORT", port, 1);
    Config config = Config::fromEnvironment();
    // ASSERT rather than EXPECT, since the next line reads element 0, which does not exist when
    // nothing was reported.
    ASSERT_EQ(config.unusable_overrides.size(), 1u) << port;
    // Looks only for the refused text within the line, so the wording around it is free to change.
    EXPECT_NE(config.unusable_overrides[0].find(port), std::string::npos);
  }
  // Overwrites the last refused value, "188300", so the list must be empty again: each call builds
  // its Config anew and carries no earlier report over.
  setenv("ORV_MQTT_PORT", "65535", 1);
  EXPECT_TRUE(Config::fromEnvironment().unusable_overrides.empty());
}

TEST_F(ConfigTest, PortalConcurrencyIsAWholeNumberFromOneTo64) {
  EXPECT_EQ(Config::fromEnvironment().portal_concurrency, 8u);
  struct Case {
    const char* value;
    // The empty text maps to 8, the default, and not to a refusal. " 8" is refused although it
    // holds a number in range, as the value is not trimmed.
    std::optional<std::size_t> concurrency;  // nothing: reported as unusable
  } cases[] = {{"1", 1},
               {"64", 64},
               {"16", 16},
               {"", 8},
               {"0", std::nullopt},
               {"65", std::nullopt},
               {"-1", std::nullopt},
               {"1.5", std::nullopt},
               {"eight", std::nullopt},
               {" 8", std::nullopt},
               {"100000", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("NAS_PORTAL_CONCURRENCY", c.value, 1);
    Config config = Config::fromEnvironment();
    if (c.concurrency) {
      EXPECT_TRUE(config.unusable_overrides.empty());
      EXPECT_EQ(config.portal_concurrency, *c.concurrency);
    } else {
      // Comparing the whole list also proves that one bad value yields exactly one line and that
      // no other setting is reported with it.
      EXPECT_EQ(config.unusable_overrides,
                std::vector<std::string>{"NAS_PORTAL_CONCURRENCY is not a number of "
                                         "requests (1 to 64): \"" +
                                         std::string(c.value) + "\""});
    }
  }
}

TEST_F(ConfigTest, MaxDevicesIsAWholeNumberFromOneToAHundredMillion) {
  EXPECT_EQ(Config::fromEnvironment().max_devices, 1000000u);
  struct Case {
    const char* value;
    // Both sides of the upper bound are tried: 100000000 is taken, 100000001 is not. The row of
    // twenty nines exceeds what 64 bits hold, so it must be refused and not wrap round to some
    // number in range. "1e6" and "1,000,000" show that only plain digits count.
    std::optional<std::size_t> most;  // nothing: reported as unusable
  } cases[] = {{"1", 1},
               {"250000", 250000},
               {"100000000", 100000000},
               {"", 1000000},
               {"0", std::nullopt},
               {"100000001", std::nullopt},
               {"-5", std::nullopt},
               {"1e6", std::nullopt},
               {"1,000,000", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("NAS_MAX_DEVICES", c.value, 1);
    Config config = Config::fromEnvironment();
    if (c.most) {
      EXPECT_TRUE(config.unusable_overrides.empty());
      EXPECT_EQ(config.max_devices, *c.most);
    } else {
      EXPECT_EQ(config.unusable_overrides,
                std::vector<std::string>{"NAS_MAX_DEVICES is not a number of devices (1 to "
                                         "100000000): \"" +
                                         std::string(c.value) + "\""});
    }
  }
}

// The table checks only whether a value is taken or refused; the values that result are checked
// after it. Modes are matched by exact case, so "Kick" is refused where "kick" is taken.
TEST_F(ConfigTest, ReconcileSettingsTakeTheirValuesAndRefuseOthers) {
  struct Case {
    const char* variable;
    const char* value;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"NAS_RECONCILE", "off", nullptr},
      {"NAS_RECONCILE", "report", nullptr},
      {"NAS_RECONCILE", "kick", nullptr},
      {"NAS_RECONCILE", "", nullptr},
      {"NAS_RECONCILE", "Kick", "NAS_RECONCILE is not off, report or kick: \"Kick\""},
      {"NAS_RECONCILE", "on", "NAS_RECONCILE is not off, report or kick: \"on\""},
      {"NAS_RECONCILE_MAX_DROP", "1", nullptr},
      {"NAS_RECONCILE_MAX_DROP", "100", nullptr},
      {"NAS_RECONCILE_MAX_DROP", "0",
       "NAS_RECONCILE_MAX_DROP is not a percentage (1 to 100): \"0\""},
      {"NAS_RECONCILE_MAX_DROP", "101",
       "NAS_RECONCILE_MAX_DROP is not a percentage (1 to 100): \"101\""},
      {"NAS_RECONCILE_MAX_DROP", "50%",
       "NAS_RECONCILE_MAX_DROP is not a percentage (1 to 100): \"50%\""},
      {"NAS_RECONCILE_MAX_KICKS", "1", nullptr},
      {"NAS_RECONCILE_MAX_KICKS", "100000", nullptr},
      {"NAS_RECONCILE_MAX_KICKS", "0",
       "NAS_RECONCILE_MAX_KICKS is not a number of kicks (1 to 100000): \"0\""},
      {"NAS_RECONCILE_MAX_KICKS", "-1",
       "NAS_RECONCILE_MAX_KICKS is not a number of kicks (1 to 100000): \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Rows set different variables, so all three are cleared first. Otherwise a refused row such
    // as NAS_RECONCILE "on" would still be reported in the NAS_RECONCILE_MAX_DROP rows after it.
    for (const char* name : {"NAS_RECONCILE", "NAS_RECONCILE_MAX_DROP", "NAS_RECONCILE_MAX_KICKS"})
      unsetenv(name);
    setenv(c.variable, c.value, 1);
    Config config = Config::fromEnvironment();
    if (!c.refusal) {
      EXPECT_TRUE(config.unusable_overrides.empty());
      continue;
    }
    EXPECT_EQ(config.unusable_overrides, std::vector<std::string>{c.refusal});
  }
  // What each takes.
  setenv("NAS_RECONCILE", "kick", 1);
  // 30 and 7 differ from the defaults 50 and 100, so a setting that is ignored cannot pass
  // unnoticed.
  setenv("NAS_RECONCILE_MAX_DROP", "30", 1);
  setenv("NAS_RECONCILE_MAX_KICKS", "7", 1);
  Config config = Config::fromEnvironment();
  EXPECT_EQ(config.reconcile, ReconcileMode::kKick);
  EXPECT_EQ(config.reconcile_max_drop, 30u);
  EXPECT_EQ(config.reconcile_max_kicks, 7u);
  // Absent again, the three must return to off, 50 and 100.
  for (const char* name : {"NAS_RECONCILE", "NAS_RECONCILE_MAX_DROP", "NAS_RECONCILE_MAX_KICKS"})
    unsetenv(name);
  config = Config::fromEnvironment();
  EXPECT_EQ(config.reconcile, ReconcileMode::kOff);
  EXPECT_EQ(config.reconcile_max_drop, 50u);
  EXPECT_EQ(config.reconcile_max_kicks, 100u);
}

// The upper bound is 16, not the portal's 64: "64" is taken for NAS_PORTAL_CONCURRENCY but refused
// here. "4 " and "0x4" show that a number followed by anything else, or written in hexadecimal, is
// not read as far as it goes.
TEST_F(ConfigTest, RouterConcurrencyIsAWholeNumberFromOneTo16) {
  EXPECT_EQ(Config::fromEnvironment().router_concurrency, 1u);
  struct Case {
    const char* value;
    std::optional<std::size_t> concurrency;  // nothing: reported as unusable
  } cases[] = {{"1", 1},
               {"4", 4},
               {"16", 16},
               {"", 1},
               {"0", std::nullopt},
               {"17", std::nullopt},
               {"64", std::nullopt},
               {"-1", std::nullopt},
               {"2.0", std::nullopt},
               {"four", std::nullopt},
               {"4 ", std::nullopt},
               {"0x4", std::nullopt},
               {"99999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("NAS_ROUTER_CONCURRENCY", c.value, 1);
    Config config = Config::fromEnvironment();
    if (c.concurrency) {
      EXPECT_TRUE(config.unusable_overrides.empty());
      EXPECT_EQ(config.router_concurrency, *c.concurrency);
    } else {
      EXPECT_EQ(config.unusable_overrides,
                std::vector<std::string>{"NAS_ROUTER_CONCURRENCY is not a number of MACs kicked "
                                         "at once (1 to 16): \"" +
                                         std::string(c.value) + "\""});
    }
  }
}

// The TLS setting and the credentials directory are among the variables
// ConfigTest puts aside.
using SecureConfigTest = ConfigTest;

// TLS moves only the default port: "1" alone gives 8883, but "1" with "11883" keeps 11883. Nor
// does a port switch TLS on: "0" with "8883" stays plain.
TEST_F(SecureConfigTest, TlsSettingChoosesThePortOnlyWhenNoneIsGiven) {
  struct Case {
    const char* tls;  // nullptr: absent
    const char* port;
    bool expectTls;
    std::uint16_t expectPort;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, 1883}, {"", nullptr, false, 1883},  {"0", nullptr, false, 1883},
      {"1", nullptr, true, 8883},      {"1", "11883", true, 11883}, {"0", "8883", false, 8883},
  };
  for (const Case& c : cases) {
    // A nullptr in a row means absent, and no setenv follows for it, so what an earlier row set
    // has to be removed first.
    unsetenv("ORV_MQTT_TLS");
    unsetenv("ORV_MQTT_PORT");
    if (c.tls) setenv("ORV_MQTT_TLS", c.tls, 1);
    if (c.port) setenv("ORV_MQTT_PORT", c.port, 1);
    Config config = Config::fromEnvironment();
    const std::string which =
        std::string(c.tls ? c.tls : "(absent)") + "/" + (c.port ? c.port : "(absent)");
    EXPECT_EQ(config.mqtt_tls, c.expectTls) << which;
    EXPECT_EQ(config.mqtt_port, c.expectPort) << which;
    EXPECT_TRUE(config.unusable_overrides.empty()) << which;
  }
}

// The setting is compared as text, not as a number: "01" and " 1" are refused although both could
// be read as 1.
TEST_F(SecureConfigTest, TlsSettingOtherThanZeroOrOneIsReported) {
  for (const char* value : {"yes", "true", "2", " 1", "01"}) {
    setenv("ORV_MQTT_TLS", value, 1);
    EXPECT_EQ(
        Config::fromEnvironment().unusable_overrides,
        std::vector<std::string>{"ORV_MQTT_TLS is not 0 or 1: \"" + std::string(value) + "\""})
        << value;
  }
}

// The secrets come from their credential files when the variables are
// absent; an unreadable one is reported like an unusable override.
TEST_F(SecureConfigTest, SecretsFromCredentialFiles) {
  // mkdtemp writes the name it chose over the six X's in this very string, so the string cannot be
  // const and names the new directory afterwards.
  std::string directory =
      (std::filesystem::temp_directory_path() / "nas-config-credentials-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  // The stream is a temporary that closes at the end of the statement, so the content is on file
  // before fromEnvironment() opens it. The line break written here must be missing from the value
  // read.
  std::ofstream(directory + "/ORV_NAS_ACCESS_KEY") << "file-key\n";
  std::ofstream(directory + "/NAS_HTTP_PASSWORD") << "file-pw\n";
  setenv("CREDENTIALS_DIRECTORY", directory.c_str(), 1);
  Config config = Config::fromEnvironment();
  EXPECT_EQ(config.nas_access_key, "file-key");
  EXPECT_EQ(config.nas_http_password, "file-pw");
  EXPECT_TRUE(config.unusable_overrides.empty());

  // With both present, the variable wins over the file.
  setenv("NAS_HTTP_PASSWORD", "env-pw", 1);
  EXPECT_EQ(Config::fromEnvironment().nas_http_password, "env-pw");
  unsetenv("NAS_HTTP_PASSWORD");

  std::filesystem::remove(directory + "/ORV_NAS_ACCESS_KEY");
  // A directory in the file's place can be opened for reading, but reading from it fails, for root
  // too; changed file permissions would not stop root. The password file is still readable, so a
  // single line is expected.
  std::filesystem::create_directory(directory + "/ORV_NAS_ACCESS_KEY");
  config = Config::fromEnvironment();
  EXPECT_EQ(config.unusable_overrides,
            std::vector<std::string>{"credential " + directory +
                                     "/ORV_NAS_ACCESS_KEY cannot be read: Is a directory"});
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace nas
