// The check every end-to-end test ends with: no line the agent wrote to
// standard error carries a secret of the site it ran against (the router
// password and the forms the login sends it in, the login prefix, the
// access key, every session key the router handed out) or any further
// secret the test names (client passwords, a wrong password it tried).
//
// Failures name the secret's kind and the line number, never the line, so
// that a leak does not spread into the test output. Call from the test's
// own thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/digest.h"
#include "sim/site.h"
#include "tests/support/child_process.h"
#include "tests/support/support_namespace.h"

namespace nas::testing {

struct Secret {
  std::string kind;
  std::string value;
};

inline std::vector<Secret> siteSecrets(const sim::Site& site) {
  const auto& options = site.options();
  const auto& router = options.router;
  std::vector<Secret> secrets{
      {"router password", router.password},
      {"login prefix", router.loginPrefix},
      {"login pass", sim::base64(router.loginPrefix + router.password)},
      {"login passwd", sim::md5Hex(router.password)},
      {"access key", options.accessKey},
  };
  for (const auto& login : site.router().logins()) {
    for (const auto& key : login.issuedKeys) secrets.push_back({"session key", key});
  }
  return secrets;
}

inline void expectNoSecretsIn(const std::vector<std::string>& lines,
                              const std::vector<Secret>& secrets) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const auto& secret : secrets) {
      if (secret.value.empty()) continue;
      EXPECT_EQ(lines[i].find(secret.value), std::string::npos)
          << "standard error line " << i + 1 << " carries the " << secret.kind;
    }
  }
}

// The site's secrets and `more` (e.g. {"client password", "alice-pw"}).
inline void expectNoSecretsLogged(const ChildProcess& agent, const sim::Site& site,
                                  std::vector<Secret> more = {}) {
  auto secrets = siteSecrets(site);
  for (auto& secret : more) secrets.push_back(std::move(secret));
  expectNoSecretsIn(agent.lines(), secrets);
}

}  // namespace nas::testing
