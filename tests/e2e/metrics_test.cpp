// The built agent's metrics endpoint (NAS_METRICS_ADDR): the exposition as
// promtool reads it, its values against what the log shows, the paths it
// serves, no device in any label, bounded requests, and the unusable
// addresses that end start-up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/captured_run.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
// alice owns a1 and a2, bob owns b1. The fixture puts only a1 and b1 online, so the counts of
// known and of online devices differ.
const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kB1 = "02:00:00:00:00:b1";

// The samples of an exposition: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& exposition) {
  std::map<std::string, double> out;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // HELP and TYPE lines start with '#' and carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The last space splits key from value, so a space inside a label value stays in the key:
    // `a{b="c d"} 2` gives the key `a{b="c d"}` and 2. This relies on samples without the optional
    // timestamp, which would otherwise be taken for the value.
    const std::size_t space = line.rfind(' ');
    // stod throws on text that is no number, which fails the test. A key that occurs twice keeps
    // its later value.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Counts log entries, not raw lines: a line from which logMessage gets no message is passed over,
// and the prefix must stand at the very start of the message.
std::size_t linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    const auto message = nas::testing::logMessage(line);
    return message && message->rfind(prefix, 0) == 0;
  }));
}

// Each test gets a fresh site, broker and port. SetUp only fills the cloud and the router and
// starts no agent, so that a test can pick the address the agent is given. Most tests call
// startAndWaitConnected() first and then scrape through metrics() or get().
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.cloud().setClients({{"alice", "alice-pw-5", sim::expiryText(24h), {kA1, kA2}},
                              {"bob", "bob-pw-5", sim::expiryText(24h), {kB1}}});
    site_.router().setOnlineDevices(
        {{kA1, "192.168.10.21", "alice-phone"}, {kB1, "192.168.10.31", "bob-phone"}});
  }

  void TearDown() override {
    // No agent to look at when a test was skipped or ran agents of its own.
    if (!agent_) return;
    // Runs after every test that started agent_, so each scenario here also checks the log for
    // secrets. The client passwords are named because SetUp chose them.
    nas::testing::expectNoSecretsLogged(
        *agent_, site_, {{"client password", "alice-pw-5"}, {"client password", "bob-pw-5"}});
    // Comes after the secrets check, so that a failure found there prints the log too.
    if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  std::map<std::string, std::string> environment(const std::string& address) {
    auto env = site_.agentEnvironment(broker_.port());
    env["EXECUTE_INTERVAL_MIN"] = "";
    env["NAS_METRICS_ADDR"] = address;
    return env;
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return. That return ends
  // only this helper, not the test that called it.
  void startAndWaitConnected() {
    agent_ = std::make_unique<nas::testing::AgentProcess>(
        environment("127.0.0.1:" + std::to_string(port_)));
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  }

  // Makes a new client for each request, so no test depends on a connection that an earlier
  // request left behind.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    return client.Get(path);
  }

  // Uses EXPECT and not ASSERT because it returns a value. Without an answer it records a failure
  // and gives "", which samples() turns into an empty map.
  std::string metrics() {
    httplib::Result got = get("/metrics");
    EXPECT_TRUE(got);
    if (!got) return "";
    EXPECT_EQ(got->status, 200);
    // This content type is the one of the Prometheus text format; a scraper picks its parser by
    // it.
    EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return got->body;
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  // Chosen once per test: environment() gives it to the agent and get() connects to it, so both
  // must see the same number.
  const int port_ = nas::testing::freePort();
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(MetricsTest, PromtoolAcceptsTheExposition) {
  // Checked before anything is started, so a skipped test costs no agent.
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  startAndWaitConnected();
  nas::testing::TempDir dir("nas-metrics-");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before promtool reads it.
  std::ofstream(dir.file("metrics.txt")) << metrics();
  // promtool takes the exposition on standard input, so a shell is needed for the redirection.
  const nas::testing::CapturedRun checked = nas::testing::runToEnd(
      {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + dir.file("metrics.txt")},
      {{"PATH", "/usr/bin:/bin"}}, kWait);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // Silence is asked for besides status 0, so that a mere remark about a metric's name or help
  // text fails as well.
  EXPECT_EQ(checked.out + checked.err, "") << "promtool found fault";
}

TEST_F(MetricsTest, ValuesAgreeWithTheLog) {
  startAndWaitConnected();
  // alice drops a1, which the start-up check authenticated: one kick.
  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                              R"({"name":"alice","mac":[")" + kA2 + R"("]})"));
  // Seeing the kick at the router does not yet mean that the agent has logged and counted it,
  // hence the two further waits.
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));
  // The counters and the log reach the test by different ways (a scrape, a
  // pipe): the event's last line is awaited as well as its counters.
  ASSERT_TRUE(agent_->waitForLine(
      [](const std::string& line) {
        return line.find("[local][200]Kick User: ") != std::string::npos;
      },
      kWait));
  // Lives outside the lambda so that the last scrape, the one that met the condition, serves the
  // comparisons below. operator[] makes an absent name 0, which cannot pass for the awaited 1.
  std::map<std::string, double> values;
  ASSERT_TRUE(nas::testing::eventually(
      [&] {
        values = samples(metrics());
        return values["nas_agent_events_total"] == 1 &&
               values["nas_agent_kicks_total{outcome=\"done\"}"] == 1;
      },
      kWait));
  // One copy of the log, taken after the scrape, is used for all the counts that follow.
  const auto lines = agent_->lines();
  EXPECT_EQ(values["nas_agent_syncs_total{code=\"200\"}"],
            linesStartingWith(lines, "[ostrevan][200]Fetch Users"));
  EXPECT_EQ(values["nas_agent_syncs_total{code=\"other\"}"], 0);
  EXPECT_EQ(values["nas_agent_checks_total"],
            linesStartingWith(lines, "[local][200]Complete Check Auth Status"));
  EXPECT_EQ(values["nas_agent_check_duration_seconds_count"], values["nas_agent_checks_total"]);
  EXPECT_EQ(values["nas_agent_portal_requests_sent_total"],
            linesStartingWith(lines, "[local][200]Auth User: "));
  // One request each for a1 and b1, the two online devices; a2 is offline and gets none.
  EXPECT_EQ(values["nas_agent_portal_requests_sent_total"], 2);
  EXPECT_EQ(values["nas_agent_portal_requests_failed_total"], 0);
  EXPECT_EQ(values["nas_agent_kicks_total{outcome=\"done\"}"],
            linesStartingWith(lines, "[local][200]Kick User: "));
  EXPECT_EQ(values["nas_agent_kicks_total{outcome=\"failed\"}"], 0);
  // The kick awaits the router's next list; none is pending or given up.
  for (const char* outcome : {"confirmed", "still_listed", "given_up"})
    EXPECT_EQ(values.count("nas_agent_kicks_total{outcome=\"" + std::string(outcome) + "\"}"), 1u)
        << outcome;
  EXPECT_EQ(values["nas_agent_kicks_total{outcome=\"still_listed\"}"], 0);
  EXPECT_EQ(values["nas_agent_kicks_total{outcome=\"given_up\"}"], 0);
  // count() tells a series with the value 0 from an absent one, which operator[] on the next line
  // would also read as 0.
  EXPECT_EQ(values.count("nas_agent_kicks_pending"), 1u);
  EXPECT_EQ(values["nas_agent_kicks_pending"], 0);
  EXPECT_EQ(values["nas_agent_events_total"],
            linesStartingWith(lines, "[mqtt][200]received msg: "));
  // The lists and the kick all went through the same router session.
  EXPECT_EQ(values["nas_agent_router_logins_total"], 1);
  EXPECT_EQ(values["nas_agent_router_session_expired_total"],
            linesStartingWith(lines, "[local][401]Web Login Token Expired, Retry"));
  // Of a1, a2 and b1 the event leaves a2 and b1, so 2 are known. Only b1 of these is online and
  // authenticated, so the next two gauges are 1.
  EXPECT_EQ(values["nas_agent_devices"], 2);  // a1 went with the event
  EXPECT_EQ(values["nas_agent_devices_online"], 1);
  EXPECT_EQ(values["nas_agent_devices_authenticated"], 1);
  EXPECT_EQ(values["nas_agent_broker_connected"], 1);
  EXPECT_EQ(values["nas_agent_broker_losses_total"], 0);
  // Every peer and reason from the start, none refused here.
  for (const char* peer : {"cloud", "router", "portal", "broker"})
    for (const char* reason :
         {"expired", "not_yet_valid", "not_trusted", "wrong_name", "pin_mismatch", "other"}) {
      const std::string sample = std::string("nas_agent_tls_failures_total{peer=\"") + peer +
                                 "\",reason=\"" + reason + "\"}";
      // Checked before the value is read, since operator[] would insert a missing sample as 0.
      // Four peers by six reasons make 24 samples.
      ASSERT_EQ(values.count(sample), 1u) << sample;
      EXPECT_EQ(values[sample], 0) << sample;
    }
  // Whole seconds since the epoch, the unit of the timestamp gauges. The tolerance of 60 s below
  // leaves room for all the waits above.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  for (const char* stamp :
       {"nas_agent_last_successful_sync_timestamp_seconds",
        "nas_agent_last_check_timestamp_seconds", "nas_agent_last_event_timestamp_seconds"})
    EXPECT_NEAR(values[stamp], now, 60) << stamp;

  broker_.stop();
  // The loss is awaited in the log before the scrape; a scrape straight after stop() could still
  // see the agent connected.
  ASSERT_TRUE(agent_->waitForLine("[mqtt][500]Connect lost: ", kWait));
  values = samples(metrics());
  EXPECT_EQ(values["nas_agent_broker_connected"], 0);
  EXPECT_EQ(values["nas_agent_broker_losses_total"],
            linesStartingWith(agent_->lines(), "[mqtt][500]Connect lost: "));
}

TEST_F(MetricsTest, NoLabelNamesADevice) {
  startAndWaitConnected();
  const std::string exposition = metrics();
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // Besides the full addresses and names, the two prefixes catch any device of the fixture's
    // ranges. Whole lines are searched, help texts included.
    for (const std::string& device : {kA1, kA2, kB1, std::string("alice"), std::string("bob"),
                                      std::string("192.168.10."), std::string("02:00:00")})
      EXPECT_EQ(line.find(device), std::string::npos) << line;
  }
}

TEST_F(MetricsTest, OnlyTheTwoPathsAreServed) {
  startAndWaitConnected();
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // "/metrics/" and "/metricsx" show that a path must match in full and not by prefix. Another
  // method on a served path is a 404 too, not a 405.
  const std::vector<Case> cases{
      {"GET", "/healthz", 200},  {"GET", "/metrics", 200},    {"GET", "/", 404},
      {"GET", "/metrics/", 404}, {"GET", "/metricsx", 404},   {"GET", "/debug/vars", 404},
      {"POST", "/metrics", 404}, {"DELETE", "/healthz", 404}, {"PUT", "/", 404},
  };
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Whatever is not GET, POST or PUT is sent as DELETE, so a new method in the table needs a
    // branch here.
    httplib::Result got = c.method == "GET"    ? client.Get(c.path)
                          : c.method == "POST" ? client.Post(c.path, "x=1", "text/plain")
                          : c.method == "PUT"  ? client.Put(c.path, "x=1", "text/plain")
                                               : client.Delete(c.path);
    // Only says that an answer came; a 404 passes here and is judged by the next line.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (c.path == "/healthz" && c.status == 200) {
      EXPECT_EQ(got->body, "ok\n");
    }
  }
}

TEST_F(MetricsTest, AnOversizedRequestIsRefusedAndTheAgentGoesOn) {
  startAndWaitConnected();
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(5s);
  // A single header value of 65536 bytes.
  httplib::Headers headers{{"X-Filler", std::string(64 * 1024, 'a')}};
  httplib::Result got = client.Get("/metrics", headers);
  // Refused with a status or by closing: no metrics either way.
  if (got) {
    EXPECT_GE(got->status, 400);
  }
  EXPECT_TRUE(agent_->running());
  // metrics() connects anew, so what became of the refused connection does not matter.
  EXPECT_FALSE(metrics().empty());
}

TEST_F(MetricsTest, UnusableAddressesEndStartUpWithStatusOne) {
  // Holds its port until the test ends, so the agent's own attempt to listen on it in the last
  // case must fail.
  const nas::testing::SilentListener taken(1);
  const std::string takenPort = std::to_string(taken.port());

  auto notAddress = [](const std::string& value) {
    return "NAS_METRICS_ADDR is not an IP address and a port number (1 to 65535) as host:port: \"" +
           value + "\"";
  };
  struct Case {
    std::string value;
    std::string line;
  };
  // 0 and 65536 lie just outside the port range. "::1:9100" is an IPv6 address without brackets,
  // where the port cannot be told from the address. The last value is well formed and fails only
  // when the agent tries to listen.
  const std::vector<Case> cases{
      {"localhost:9100", notAddress("localhost:9100")},
      {"127.0.0.1", notAddress("127.0.0.1")},
      {"127.0.0.1:0", notAddress("127.0.0.1:0")},
      {"127.0.0.1:65536", notAddress("127.0.0.1:65536")},
      {":9100", notAddress(":9100")},
      {"::1:9100", notAddress("::1:9100")},
      {"127.0.0.1:" + takenPort, "metrics not served: cannot listen on 127.0.0.1:" + takenPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The site is shared by all the cases and its request list grows, so each case compares with
    // the count before its own agent.
    const std::size_t fetchesBefore = site_.cloud().requests().size();
    // A local agent, ended with each round; agent_ stays null and TearDown has nothing to do.
    nas::testing::AgentProcess agent(environment(c.value));
    EXPECT_EQ(agent.waitForExit(kWait), 1);
    // The exit can be seen before the last output has been read from the pipe, so the end of
    // output is awaited before the lines are compared.
    ASSERT_TRUE(agent.waitForOutputEnd(kWait));
    // The whole output is this one line: nothing was logged before or after it.
    EXPECT_EQ(agent.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(site_.cloud().requests().size(), fetchesBefore);
  }
}

}  // namespace
