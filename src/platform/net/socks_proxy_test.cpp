#include "platform/net/socks_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace nas {
namespace {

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
