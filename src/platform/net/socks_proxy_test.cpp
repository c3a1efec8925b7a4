#include "platform/net/socks_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nas {
namespace {

TEST(SocksProxyUrlTest, Forms) {
  struct Case {
    const char* url;
    std::optional<SocksProxy> expected;
  } cases[] = {
      {"socks5://user:pass@proxy.example:1081", SocksProxy{"proxy.example", 1081, "user", "pass"}},
      {"socks5h://u:p@10.0.0.1:9050/", SocksProxy{"10.0.0.1", 9050, "u", "p"}},
      {"SOCKS5://proxy.example", SocksProxy{"proxy.example", 1080, "", ""}},
      {"proxy.example:1090", SocksProxy{"proxy.example", 1090, "", ""}},
      {"proxy.example", SocksProxy{"proxy.example", 1080, "", ""}},
      {"socks5://[::1]:1085", SocksProxy{"::1", 1085, "", ""}},
      {"[::1]", SocksProxy{"::1", 1080, "", ""}},
      {"socks5://a%40b:p%3Aw%25@h:1", SocksProxy{"h", 1, "a@b", "p:w%"}},
      {"socks5://user@h", SocksProxy{"h", 1080, "user", ""}},
      {"socks5://us:er:pa@h", SocksProxy{"h", 1080, "us", "er:pa"}},
      {"http://proxy.example:3128", std::nullopt},
      {"socks4://proxy.example", std::nullopt},
      {"socks5://", std::nullopt},
      {"socks5://h:", std::nullopt},
      {"socks5://h:0", std::nullopt},
      {"socks5://h:65536", std::nullopt},
      {"socks5://h:12a", std::nullopt},
      {"socks5://[::1", std::nullopt},
      {"socks5://[::1]x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSocksProxyUrl(c.url), c.expected) << c.url;
}

// Sets the proxy variables for one test and restores what was there.
class ProxyEnvironment {
 public:
  static constexpr const char* kNames[] = {"all_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"};
  ProxyEnvironment() {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(SocksProxyForBrokerTest, ReadsTheEnvironment) {
  struct Case {
    const char *lowerAll, *upperAll, *upperNo, *lowerNo;
    const char* host;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "broker.example", ""},
      // The upper-case variable alone does not switch the proxy on.
      {nullptr, "socks5://up:1080", nullptr, nullptr, "broker.example", ""},
      {"", "socks5://up:1080", nullptr, nullptr, "broker.example", ""},
      {"socks5://low:1080", nullptr, nullptr, nullptr, "broker.example", "socks5://low:1080"},
      {"socks5://low:1080", "socks5://up:1080", nullptr, nullptr, "broker.example",
       "socks5://up:1080"},
      {"socks5://low:1080", "", nullptr, nullptr, "broker.example", "socks5://low:1080"},
      {"low:1080", nullptr, "example", nullptr, "broker.example", ""},
      {"low:1080", nullptr, "other.example", nullptr, "broker.example", "low:1080"},
      {"low:1080", nullptr, nullptr, ".example", "broker.example", ""},
      // no_proxy counts only when NO_PROXY is empty.
      {"low:1080", nullptr, "other.example", "broker.example", "broker.example", "low:1080"},
      {"low:1080", nullptr, "", "broker.example", "broker.example", ""},
      {"low:1080", nullptr, "*", nullptr, "broker.example", ""},
      // Loopback brokers are proxied unless NO_PROXY says otherwise.
      {"low:1080", nullptr, nullptr, nullptr, "127.0.0.1", "low:1080"},
  };
  for (const Case& c : cases) {
    ProxyEnvironment environment;
    environment.set("all_proxy", c.lowerAll);
    environment.set("ALL_PROXY", c.upperAll);
    environment.set("NO_PROXY", c.upperNo);
    environment.set("no_proxy", c.lowerNo);
    EXPECT_EQ(socksProxyForBroker(c.host), c.expected)
        << (c.lowerAll ? c.lowerAll : "-") << " " << (c.upperAll ? c.upperAll : "-") << " "
        << (c.upperNo ? c.upperNo : "-") << " " << (c.lowerNo ? c.lowerNo : "-");
  }
}

TEST(BrokerProxyNoticeTest, OnlyAnAllProxyThatIsIgnoredIsReported) {
  const std::optional<std::string_view> absent;
  struct Case {
    const char* name;
    std::optional<std::string_view> upper, lower;
    bool reported;
  } cases[] = {
      {"neither", absent, absent, false},
      {"ALL_PROXY alone", "socks5://127.0.0.1:1080", absent, true},
      {"ALL_PROXY, all_proxy empty", "socks5://127.0.0.1:1080", "", true},
      {"both", "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1081", false},
      {"all_proxy alone", absent, "socks5://127.0.0.1:1080", false},
      {"ALL_PROXY empty", "", absent, false},
      {"both empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> notice = unusedAllProxyNotice(c.upper, c.lower);
    EXPECT_EQ(notice.has_value(), c.reported);
    if (notice) {
      EXPECT_EQ(*notice,
                "ALL_PROXY is set but all_proxy is empty: the broker connection goes direct, "
                "without the SOCKS5 proxy (set all_proxy to use it)");
    }
  }
}

}  // namespace
}  // namespace nas
