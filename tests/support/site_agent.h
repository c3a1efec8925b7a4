// An Agent wired to a simulated site, in process: for unit tests of the
// agent's operations against real HTTPS peers.
//
// The test CA is made trusted through SSL_CERT_FILE before the agent's HTTP
// clients are built (they read it then); the machine's own certificate and
// proxy settings are put aside for the test and restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent.h"
#include "sim/site.h"
#include "tests/support/environment_guard.h"

namespace nas::testing {

class SiteAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.emplace(std::initializer_list<const char*>{
        "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
        "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"});
    site_ = std::make_unique<sim::Site>(siteOptions());
    environment_->set("SSL_CERT_FILE", site_->caFile());
    agent_ = std::make_unique<Agent>(configFor(*site_));
    createDeviceIndexes(agent_->table);
  }

  void TearDown() override {
    agent_.reset();
    site_.reset();
    environment_.reset();
  }

  // The site a fixture wants (e.g. the router over TLS).
  virtual sim::SiteOptions siteOptions() const { return {}; }

  static Config configFor(const sim::Site& site) {
    std::map<std::string, std::string> env = site.agentEnvironment();
    Config config;
    config.nas_identifier = env["ORV_NAS_IDENTIFIER"];
    config.nas_access_key = env["ORV_NAS_ACCESS_KEY"];
    config.nas_http_endpoint = env["NAS_HTTP_ENDPOINT"];
    config.nas_http_username = env["NAS_HTTP_USERNAME"];
    config.nas_http_password = env["NAS_HTTP_PASSWORD"];
    config.execute_interval_min = "";
    config.cloud_api_url = env["ORV_API_URL"];
    config.portal_url = env["NAS_PORTAL_URL"];
    config.portal_redirect_url = env["NAS_PORTAL_REDIRECT_URL"];
    config.login_prefix = env["NAS_LOGIN_PREFIX"];
    return config;
  }

  // Rebuilds the agent with a changed configuration, keeping its records.
  void reconfigure(const std::function<void(Config&)>& change) {
    Config config = agent_->config;
    change(config);
    auto rebuilt = std::make_unique<Agent>(config);
    createDeviceIndexes(rebuilt->table);
    std::vector<std::pair<std::string, Device>> records;
    agent_->table.update([&](DeviceTable::Transaction& tx) {
      tx.visitAll([&](std::string_view key, const DeviceView& device) {
        records.emplace_back(key, device.toDevice());
      });
      return true;
    });
    rebuilt->table.update([&](DeviceTable::Transaction& tx) {
      for (const auto& [key, device] : records) tx.storeDevice(key, device);
      return true;
    });
    agent_ = std::move(rebuilt);
  }

  // A record as a sync stores it: both flags false, no IP, an hour to live.
  void storeDevice(const std::string& mac, const std::string& name,
                   const std::string& password = "pw", const std::string& ip = "",
                   bool online = false, bool auth = false) {
    Device device;
    device.Auth = auth;
    device.Online = online;
    device.Name = name;
    device.IP = ip;
    device.Mac = mac;
    device.Password = password;
    device.ExpiredAt = sim::expiryText(std::chrono::hours(1));
    agent_->table.update([&](DeviceTable::Transaction& tx) {
      EXPECT_EQ(tx.storeDevice(mac, device), DeviceTable::Transaction::StoreResult::kStored);
      return true;
    });
  }

  std::optional<Device> device(const std::string& mac) {
    std::optional<Device> found;
    agent_->table.update([&](DeviceTable::Transaction& tx) {
      found = tx.get(mac);
      return true;
    });
    return found;
  }

  std::vector<std::string> keys() {
    std::vector<std::string> all;
    agent_->table.update([&](DeviceTable::Transaction& tx) {
      tx.visitAll([&](std::string_view key, const DeviceView&) { all.emplace_back(key); });
      return true;
    });
    return all;
  }

  // The log entries' messages (date prefixes cut) and the plain lines that
  // `run` wrote to standard error.
  template <typename Run>
  std::vector<std::string> stderrLinesOf(Run&& run) {
    ::testing::internal::CaptureStderr();
    run();
    std::string written = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < written.size()) {
      std::size_t end = written.find('\n', start);
      if (end == std::string::npos) end = written.size();
      std::string line = written.substr(start, end - start);
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':')
        line = line.substr(20);
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  sim::Site& site() { return *site_; }
  Agent& agent() { return *agent_; }

 private:
  std::optional<EnvironmentGuard> environment_;
  std::unique_ptr<sim::Site> site_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace nas::testing
