/*
 * Runs tables of cases through the reading of the variables, the choice of a proxy for a URL, and
 * the list meant for libcurl. Only the first test works on the process environment; the others
 * fill ProxySettings by hand, so variables of the machine do not affect them.
 */
#include "platform/http/proxy_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment_guard.h"

namespace nas {
namespace {

const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                       "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

TEST(ProxySettingsTest, FromEnvironmentPrefersUpperCaseAndIgnoresAllProxy) {
  struct Case {
    const char* name;
    // A name left out of this list stays unset, whereas "" sets the variable to an empty value;
    // the fallback case depends on that difference.
    std::vector<std::pair<const char*, const char*>> variables;
    // Filled in member order: https proxy, http proxy, no-proxy list.
    ProxySettings expected;
  };
  const Case cases[] = {
      {"nothing set", {}, {"", "", ""}},
      {"upper case",
       {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:2"}, {"NO_PROXY", "a.test"}},
       {"http://s:1", "http://p:2", "a.test"}},
      {"lower case",
       {{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:2"}, {"no_proxy", "a.test"}},
       {"http://s:1", "http://p:2", "a.test"}},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://S:1"},
        {"https_proxy", "http://s:1"},
        {"HTTP_PROXY", "http://P:2"},
        {"http_proxy", "http://p:2"},
        {"NO_PROXY", "A.test"},
        {"no_proxy", "a.test"}},
       {"http://S:1", "http://P:2", "A.test"}},
      {"empty upper case falls back",
       {{"HTTPS_PROXY", ""},
        {"https_proxy", "http://s:1"},
        {"HTTP_PROXY", ""},
        {"http_proxy", "http://p:2"},
        {"NO_PROXY", ""},
        {"no_proxy", "a.test"}},
       {"http://s:1", "http://p:2", "a.test"}},
      {"ALL_PROXY is not for HTTP",
       {{"ALL_PROXY", "socks5://x:1"}, {"all_proxy", "socks5://y:1"}},
       {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvironmentGuard env;
    // Clearing comes before the case's own variables, or it would wipe them. It covers all eight
    // names, so a proxy configured on the test machine cannot change a result.
    for (const char* name : kProxyVariables) env.set(name, std::nullopt);
    for (const auto& [name, value] : c.variables) env.set(name, value);
    ProxySettings got = ProxySettings::fromEnvironment();
    EXPECT_EQ(got.httpsProxy, c.expected.httpsProxy);
    EXPECT_EQ(got.httpProxy, c.expected.httpProxy);
    EXPECT_EQ(got.noProxy, c.expected.noProxy);
  }
}

TEST(ProxySettingsTest, ProxyForPicksBySchemeAndHost) {
  const ProxySettings settings{"http://secure-proxy:3128", "http://plain-proxy:3128",
                               "corp.test, .intra.test,10.1.2.3"};
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.cloud.test/callback/client?x=1", "http://secure-proxy:3128"},
      {"http://router.invalid/Action/call", "http://plain-proxy:3128"},
      {"HTTPS://API.cloud.test/", "http://secure-proxy:3128"},
      {"https://corp.test/", ""},
      {"https://www.CORP.test/", ""},
      {"http://a.b.intra.test:8080/", ""},
      {"http://intra.test/", ""},
      {"http://notcorp.test/", "http://plain-proxy:3128"},
      {"http://10.1.2.3/", ""},
      {"http://10.1.2.4/", "http://plain-proxy:3128"},
      {"http://localhost:8080/", ""},
      {"https://LocalHost/", ""},
      {"http://app.localhost/", ""},
      {"http://127.0.0.1/", ""},
      {"https://127.9.9.9:443/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.1]:8080/", ""},
      {"http://[::ffff:10.1.2.4]/", "http://plain-proxy:3128"},
      {"ftp://files.test/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxyFor(settings, c.url), c.expected);
  }
}

TEST(ProxySettingsTest, WildcardNoProxyMeansDirectForEveryHost) {
  // The blanks around the star check that an untrimmed entry still counts, and both proxies are
  // set so that an empty answer can only come from the wildcard.
  const ProxySettings settings{"http://s:1", "http://p:2", " * "};
  EXPECT_EQ(proxyFor(settings, "https://api.cloud.test/"), "");
  EXPECT_EQ(proxyFor(settings, "http://router.invalid/"), "");
}

TEST(ProxySettingsTest, CurlNoProxyListAddsLoopbackNames) {
  struct Case {
    const char* noProxy;
    const char* expected;
  };
  // The empty list must not yield a leading comma, and a star in second place must discard
  // corp.test and the loopback names alike.
  const Case cases[] = {
      {"", "localhost,127.0.0.1,::1"},
      {"corp.test,.intra.test", "corp.test,.intra.test,localhost,127.0.0.1,::1"},
      {"  corp.test  ", "corp.test,localhost,127.0.0.1,::1"},
      {"*", "*"},
      {"corp.test, * ", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noProxy);
    EXPECT_EQ(curlNoProxyList(ProxySettings{"", "", c.noProxy}), c.expected);
  }
}

}  // namespace
}  // namespace nas
