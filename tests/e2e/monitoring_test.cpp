// The shipped monitoring against a real Prometheus on 127.0.0.1 scraping the
// built agent under the simulated site: the alert rules load, with their
// `for:` shortened the broker alert fires through Prometheus' own API once
// the broker is stopped, and every query of the dashboard answers without
// error.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 60s;

// A file that cannot be opened gives "" and no error here; the failure shows where the text is
// used.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" in "aba" gives "aabaa" and ends. `from` must not be empty, as it
// would then match at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// SetUp builds the chain from the back: site and broker, then the agent, then Prometheus with a
// configuration that scrapes it. The test sees the agent only through the Prometheus API, by way
// of api() and the helpers on top of it.
class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, which is why it checks
    // prometheus_ for null.
    if (!std::filesystem::exists("/usr/bin/prometheus"))
      GTEST_SKIP() << "prometheus is not installed (scripts/install-deps)";
    site_.cloud().setClients({{"alice", "alice-pw", sim::expiryText(24h), {"02:00:00:00:00:a1"}}});
    site_.router().setOnlineDevices({{"02:00:00:00:00:a1", "192.168.10.21", "alice-phone"}});
    metricsPort_ = nas::testing::freePort();
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "";
    env["NAS_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort_);
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), 20s));

    // The rules as shipped, every `for:` a few seconds.
    const std::string rules = std::regex_replace(
        readFile(std::string(NAS_SOURCE_DIR) + "/monitoring/nas-agent.rules.yml"),
        std::regex(R"(for: \d+[smh])"), "for: 2s");
    // Both files are written through unnamed streams, which close at the end of their statements
    // and so before Prometheus is started. The job name in the second file must stay the one the
    // test queries and puts in for $job.
    std::ofstream(dir_.file("rules.yml")) << rules;
    std::ofstream(dir_.file("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "rule_files:\n  - " << dir_.file("rules.yml") << "\n"
        << "scrape_configs:\n  - job_name: nas-agent\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << metricsPort_ << "']\n";
    // Picked while the agent already holds its own port, so the two cannot be the same.
    prometheusPort_ = nas::testing::freePort();
    prometheus_ = std::make_unique<nas::testing::ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/prometheus", "--config.file=" + dir_.file("prometheus.yml"),
            "--storage.tsdb.path=" + dir_.file("data"),
            "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort_)},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    // Making the client does not connect yet. Nothing here waits for Prometheus; the test's first
    // query is repeated until it answers.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", prometheusPort_);
    client_->set_connection_timeout(2);
    client_->set_read_timeout(5);
  }

  void TearDown() override {
    if (HasFailure() && prometheus_)
      for (const auto& line : prometheus_->lines()) std::cerr << "prometheus | " << line << "\n";
  }

  // The answer of an API call, or null when there was none.
  nlohmann::json api(const std::string& path, const httplib::Params& params = {}) {
    auto answer = client_->Get(path, params, httplib::Headers{});
    if (!answer) return nullptr;
    // Parsing without exceptions: a body that is no JSON becomes null like a missing answer, so a
    // polling caller just tries again. The HTTP status is not looked at; callers read the "status"
    // field of the JSON.
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    return parsed.is_discarded() ? nullptr : parsed;
  }

  nlohmann::json query(const std::string& expression) {
    return api("/api/v1/query", {{"query", expression}});
  }

  // Waits until `done` holds, within kWait.
  bool eventually(const std::function<bool()>& done) {
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(250ms);
    }
    // One more try after the deadline, for a condition that came true during the last sleep.
    return done();
  }

  // Prometheus lists only pending and firing alerts, so an inactive one gives false, as does a
  // missing answer.
  bool alertIs(const std::string& name, const std::string& state) {
    const nlohmann::json alerts = api("/api/v1/alerts");
    // Must come before the loop: `alerts` is const, and operator[] on a const object needs the key
    // to exist.
    if (!alerts.is_object() || !alerts.contains("data")) return false;
    for (const auto& alert : alerts["data"]["alerts"])
      if (alert["labels"].value("alertname", "") == name && alert.value("state", "") == state)
        return true;
    return false;
  }

  // Members are destroyed from the last to the first: Prometheus ends before the agent it scrapes
  // and before dir_, where its data lies, and the agent ends before its peers.
  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  nas::testing::TempDir dir_{"nas-prometheus-"};
  int metricsPort_ = 0;
  int prometheusPort_ = 0;
  std::unique_ptr<nas::testing::AgentProcess> agent_;
  std::unique_ptr<nas::testing::ChildProcess> prometheus_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(MonitoringTest, BrokerAlertFiresAndEveryDashboardQueryAnswers) {
  // Scraped, with the rules loaded.
  ASSERT_TRUE(eventually([&] {
    // The filter `== 1` drops the series while scrapes fail, so the result stays empty until one
    // has succeeded.
    const nlohmann::json up = query("up{job=\"nas-agent\"} == 1");
    return up.is_object() && up.value("status", "") == "success" && !up["data"]["result"].empty();
  })) << "Prometheus never scraped the agent";
  const nlohmann::json rules = api("/api/v1/rules");
  ASSERT_TRUE(rules.is_object());
  ASSERT_EQ(rules["data"]["groups"].size(), 1u);
  // The exact number of shipped rules; adding or removing one means changing it here.
  EXPECT_EQ(rules["data"]["groups"][0]["rules"].size(), 17u);
  // Not firing while the broker is up, so that the alert seen at the end comes from stopping it.
  EXPECT_FALSE(alertIs("NasAgentBrokerDown", "firing"));

  const nlohmann::json dashboard = nlohmann::json::parse(
      readFile(std::string(NAS_SOURCE_DIR) + "/monitoring/nas-agent.dashboard.json"));
  std::size_t queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel["targets"]) {
      std::string expression = target["expr"];
      // Grafana fills in these variables; Prometheus itself cannot parse them.
      // `rate(x[$__rate_interval])` is sent as `rate(x[1m])`, and ".*" lets a regex matcher take
      // every instance.
      expression = replaceAll(expression, "$job", "nas-agent");
      expression = replaceAll(expression, "$instance", ".*");
      expression = replaceAll(expression, "$__rate_interval", "1m");
      const nlohmann::json answer = query(expression);
      ASSERT_TRUE(answer.is_object()) << expression;
      // An empty result is a success as well; only a query that Prometheus rejects fails here.
      EXPECT_EQ(answer.value("status", ""), "success") << expression << "\n" << answer.dump();
      ++queries;
    }
  }
  // Without a lower bound, a dashboard with no panels would pass the loop unnoticed.
  EXPECT_GE(queries, 10u);
  const nlohmann::json devices = query("nas_agent_devices{job=\"nas-agent\"}");
  ASSERT_EQ(devices["data"]["result"].size(), 1u) << devices.dump();
  // A sample is a pair of time and value, with the value as a string. It is 1 for alice's single
  // device.
  EXPECT_EQ(devices["data"]["result"][0]["value"][1], "1");

  broker_.stop();
  // The alert has to be seen by an evaluation and then hold for the shortened 2 s before its state
  // turns from pending to firing.
  EXPECT_TRUE(eventually([&] { return alertIs("NasAgentBrokerDown", "firing"); }))
      << api("/api/v1/alerts").dump();
}

}  // namespace
