/*
 * Runs unusedAllProxyNotice over unset, empty and filled values of the two variables, checking
 * whether a notice comes and its exact wording. Each case makes its own AllProxyVariables inside
 * the loop, so the surrounding environment is back before the next case starts. The object has to
 * be made before the values are set, as its constructor is what saves them.
 */
#include "platform/broker_proxy_notice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nas {
namespace {

// Sets both spellings for one case and puts the previous values back.
class AllProxyVariables {
 public:
  AllProxyVariables() {
    // An unset variable leaves its slot without a value, while one set to "" is saved as an empty
    // text; the destructor thus unsets the first and restores the second.
    for (int i = 0; i < 2; ++i)
      if (const char* value = std::getenv(kNames[i])) saved_[i] = value;
  }
  ~AllProxyVariables() {
    for (int i = 0; i < 2; ++i) apply(kNames[i], saved_[i]);
  }
  void set(const std::optional<std::string>& upper, const std::optional<std::string>& lower) {
    apply(kNames[0], upper);
    apply(kNames[1], lower);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    // The 1 makes setenv replace a value that is already there.
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  static constexpr const char* kNames[2] = {"ALL_PROXY", "all_proxy"};
  std::optional<std::string> saved_[2];
};

TEST(BrokerProxyNoticeTest, OnlyAnAllProxyThatIsIgnoredIsReported) {
  const std::optional<std::string> absent;
  struct Case {
    const char* name;
    std::optional<std::string> upper, lower;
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
    AllProxyVariables variables;
    variables.set(c.upper, c.lower);
    std::optional<std::string> notice = unusedAllProxyNotice();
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
