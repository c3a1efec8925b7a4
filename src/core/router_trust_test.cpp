/*
 * Checks the pin list reader, the joint reading of both settings and the clear-text notice.
 * Settings come from a map instead of the real environment, while the CA file is a real one in a
 * temporary directory, since reading it is part of what is tested. Problem lines are compared word
 * for word, so a changed wording in the reader has to be changed here too.
 */
#include "core/router_trust.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim/test_ca.h"
#include "tests/support/net.h"

namespace nas {
namespace {

const std::string kPinA = "sha256//p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+um6HYglKnXk=";
// 42 letters, "A" and "=" make the 44 characters that 32 bytes take in Base64. The 43 digits hold
// 258 bits, two more than needed, and those two are zero in "A".
const std::string kPinB = "sha256//" + std::string(42, 'B') + "A=";

// The map is captured by value, so the lookup stays usable after the argument is gone. A name not
// in the map gives nullopt, while one mapped to "" gives an empty string: the tests can tell unset
// from set but empty.
EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  return [variables](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(RouterTrustTest, PinListsAreReadInOrderWithSpacesAroundEachAllowed) {
  EXPECT_EQ(readPinList(kPinA).pins, std::vector<std::string>{kPinA});
  EXPECT_EQ(readPinList(kPinA + ";" + kPinB).pins, (std::vector<std::string>{kPinA, kPinB}));
  // A tab counts as a space here, and blanks at both ends of the value go as well.
  EXPECT_EQ(readPinList(" " + kPinA + " ;\t" + kPinB + " ").pins,
            (std::vector<std::string>{kPinA, kPinB}));
  EXPECT_EQ(curlPinList({kPinA, kPinB}), kPinA + ";" + kPinB);
}

TEST(RouterTrustTest, ValuesThatAreNoPinListAreRefusedWithWhatIsWrong) {
  // The start that every expected line shares; the value in quotes and the reason in parentheses
  // follow.
  const std::string head =
      "NAS_HTTP_PINNED_PUBKEY is not a list of sha256//BASE64 pins separated "
      "by \";\": ";
  // Items are counted from 1, so a leading ";" blames item 1 and a trailing one item 2. A comma
  // separates nothing: it stays part of the item and spoils the pin.
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+um6HYglKnXk=",
       head + "\"p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+um6HYglKnXk=\" (\"p0H4oojf9o8ILogcvIM2Ve33gWxxBAT+"
              "um6HYglKnXk=\" is not \"sha256//\" followed by the Base64 of a 32-byte SHA-256)"},
      {kPinA + ";", head + "\"" + kPinA + ";\" (item 2 is empty)"},
      {";" + kPinA, head + "\";" + kPinA + "\" (item 1 is empty)"},
      {kPinA + ",", head + "\"" + kPinA + ",\" (\"" + kPinA +
                        ",\" is not \"sha256//\" followed by the Base64 of a 32-byte SHA-256)"},
      {"sha256//abc", head + "\"sha256//abc\" (\"sha256//abc\" is not \"sha256//\" followed by "
                             "the Base64 of a 32-byte SHA-256)"},
      {"/etc/router.pem", head + "\"/etc/router.pem\" (\"/etc/router.pem\" is not \"sha256//\" "
                                 "followed by the Base64 of a 32-byte SHA-256)"},
      {"  ", head + "\"  \" (item 1 is empty)"},
  };
  for (const Case& c : cases) {
    PinListReading reading = readPinList(c.value);
    EXPECT_EQ(reading.problem, c.line) << c.value;
    // With a trailing ";" the first pin was already read when the problem was found, so this shows
    // that it is dropped again.
    EXPECT_TRUE(reading.pins.empty()) << c.value;
  }
}

TEST(RouterTrustTest, SettingsAreJudgedTogetherWithTheEndpoint) {
  // Has to live until the loop below has run, because the cases hold paths into this directory and
  // the files are read only there.
  nas::testing::TempDir directory("nas-router-trust-");
  const std::string ca = sim::makeTestCertificates(directory.path(), "router CA").caFile;
  const std::string https = "https://192.168.1.1";
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string endpoint;
    // Stays empty in each case that expects a problem, even in "both", where either setting would
    // do alone.
    HttpPeerTrust trust;
    // The order counts, as vectors are compared: pin list, CA file, the clash of the two, then the
    // endpoint's lines for the pins and for the CA file. The last case meets all five.
    std::vector<std::string> problems;
  } cases[] = {
      {"neither", {}, https, {}, {}},
      {"set but empty counts as absent",
       {{"NAS_HTTP_PINNED_PUBKEY", ""}, {"NAS_HTTP_CA_FILE", ""}},
       "http://192.168.1.1",
       {},
       {}},
      {"a pin", {{"NAS_HTTP_PINNED_PUBKEY", kPinA}}, https, {.pinnedPublicKeys = kPinA}, {}},
      {"two pins, spaced",
       {{"NAS_HTTP_PINNED_PUBKEY", kPinA + "; " + kPinB}},
       https,
       {.pinnedPublicKeys = kPinA + ";" + kPinB},
       {}},
      {"a CA file", {{"NAS_HTTP_CA_FILE", ca}}, https, {.caFile = ca}, {}},
      {"a pin with http",
       {{"NAS_HTTP_PINNED_PUBKEY", kPinA}},
       "HTTP://192.168.1.1",
       {},
       {"NAS_HTTP_PINNED_PUBKEY is set but NAS_HTTP_ENDPOINT is http://: without TLS it protects "
        "nothing (\"HTTP://192.168.1.1\"; use https)"}},
      {"a CA file with http",
       {{"NAS_HTTP_CA_FILE", ca}},
       "http://192.168.1.1",
       {},
       {"NAS_HTTP_CA_FILE is set but NAS_HTTP_ENDPOINT is http://: without TLS it protects "
        "nothing (\"http://192.168.1.1\"; use https)"}},
      {"a missing CA file",
       {{"NAS_HTTP_CA_FILE", directory.path() + "/none.pem"}},
       https,
       {},
       {"NAS_HTTP_CA_FILE cannot be used: \"" + directory.path() +
        "/none.pem\": No such file or directory"}},
      {"a CA file that is a directory",
       {{"NAS_HTTP_CA_FILE", directory.path()}},
       https,
       {},
       {"NAS_HTTP_CA_FILE cannot be used: \"" + directory.path() + "\": it is a directory"}},
      {"both",
       {{"NAS_HTTP_PINNED_PUBKEY", kPinA}, {"NAS_HTTP_CA_FILE", ca}},
       https,
       {},
       {"NAS_HTTP_PINNED_PUBKEY and NAS_HTTP_CA_FILE are both set: the router is judged by its "
        "pinned key or by a CA file, set one of them"}},
      {"every problem at once",
       {{"NAS_HTTP_PINNED_PUBKEY", "x"}, {"NAS_HTTP_CA_FILE", directory.path() + "/none.pem"}},
       "http://r",
       {},
       {"NAS_HTTP_PINNED_PUBKEY is not a list of sha256//BASE64 pins separated by \";\": \"x\" "
        "(\"x\" is not \"sha256//\" followed by the Base64 of a 32-byte SHA-256)",
        "NAS_HTTP_CA_FILE cannot be used: \"" + directory.path() +
            "/none.pem\": No such file or directory",
        "NAS_HTTP_PINNED_PUBKEY and NAS_HTTP_CA_FILE are both set: the router is judged by its "
        "pinned key or by a CA file, set one of them",
        "NAS_HTTP_PINNED_PUBKEY is set but NAS_HTTP_ENDPOINT is http://: without TLS it protects "
        "nothing (\"http://r\"; use https)",
        "NAS_HTTP_CA_FILE is set but NAS_HTTP_ENDPOINT is http://: without TLS it protects "
        "nothing (\"http://r\"; use https)"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the cases share the same expectations.
    SCOPED_TRACE(c.name);
    RouterTrustReading reading = readRouterTrust(environmentOf(c.variables), c.endpoint);
    EXPECT_EQ(reading.trust.pinnedPublicKeys, c.trust.pinnedPublicKeys);
    EXPECT_EQ(reading.trust.caFile, c.trust.caFile);
    EXPECT_EQ(reading.problems, c.problems);
  }
}

TEST(RouterTrustTest, ClearTextNoticeOnlyForHttpWithNeitherSetting) {
  const std::string notice =
      "the router login crosses the LAN in a reversible form; use https and "
      "NAS_HTTP_PINNED_PUBKEY or NAS_HTTP_CA_FILE";
  EXPECT_EQ(clearTextRouterNotice("http://192.168.1.1", {}), notice);
  // Neither the scheme's case nor a port changes the answer.
  EXPECT_EQ(clearTextRouterNotice("Http://192.168.1.1:8080", {}), notice);
  EXPECT_EQ(clearTextRouterNotice("https://192.168.1.1", {}), std::nullopt);
  EXPECT_EQ(clearTextRouterNotice("", {}), std::nullopt);
  EXPECT_EQ(clearTextRouterNotice("http://192.168.1.1", {.pinnedPublicKeys = kPinA}), std::nullopt);
}

}  // namespace
}  // namespace nas
