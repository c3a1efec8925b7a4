/*
 * Runs brokerIdentityProblem over a table of identifier and access key pairs and compares the
 * whole answer, so a wrong refusal fails its case and so does a changed wording of the line.
 */
#include "cloud/event_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nas {
namespace {

// The NUL cases cannot come through the environment, only through a
// credential file; the e2e tests run the others through the agent.
TEST(BrokerIdentityProblemTest, RefusesWhatTheBrokerCannotTakeAndNothingElse) {
  struct Case {
    const char* what;
    std::string identifier;
    std::string accessKey;
    std::optional<std::string> problem;
  };
  const std::string kWildcard =
      "ORV_NAS_IDENTIFIER holds '+' or '#', which the broker reads as a wildcard in the event "
      "topic (every agent's events)";
  // The two texts have different rules: '+' and '#' are refused in the identifier but pass in the
  // access key ("k+#/"). Each length is tried at its bound and one byte over; 65535 - 65520 leaves
  // 15 bytes for the rest of the topic. The NUL texts need an explicit length, since building a
  // string from a plain literal stops at the NUL.
  const Case cases[] = {
      {"plain", "nas-0001", "key", std::nullopt},
      {"empty", "", "", std::nullopt},
      {"slash and spaces", "site/a b", "k+#/", std::nullopt},
      {"plus", "a+b", "key", kWildcard},
      {"hash", "a#", "key", kWildcard},
      {"NUL in the identifier", std::string("a\0b", 3), "key",
       "ORV_NAS_IDENTIFIER holds a NUL byte"},
      {"NUL in the access key", "nas", std::string("k\0", 2),
       "ORV_NAS_ACCESS_KEY holds a NUL byte"},
      {"identifier at the bound", std::string(65520, 'i'), "key", std::nullopt},
      {"identifier over it", std::string(65521, 'i'), "key",
       "ORV_NAS_IDENTIFIER is 65521 bytes long: the event topic it names would be over the "
       "broker's limit of 65535 bytes (at most 65520)"},
      {"access key at the bound", "nas", std::string(65535, 'k'), std::nullopt},
      {"access key over it", "nas", std::string(65536, 'k'),
       "ORV_NAS_ACCESS_KEY is 65536 bytes long: the broker takes at most 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.nas_identifier = c.identifier;
    config.nas_access_key = c.accessKey;
    EXPECT_EQ(brokerIdentityProblem(config), c.problem);
  }
}

}  // namespace
}  // namespace nas
