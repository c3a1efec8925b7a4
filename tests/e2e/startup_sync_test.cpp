// The client-list sync at start-up, seen from outside: the built agent
// against a fake cloud service over real HTTPS, a fake router and a real
// broker, judged by what reached the peers and by its log and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/site.h"
#include "sim/test_ca.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;

// The limit of each single wait, not of a whole test: a CloudAnswerTest case has up to three waits
// in a row and may take three times this before it fails.
constexpr auto kWait = 20s;

// Two clients with three devices between them; SetUp puts just the first of these, a1, online at
// the router.
std::vector<sim::CloudClient> someClients() {
  const std::string expiry = sim::expiryText(std::chrono::hours(24));
  return {
      {"alice", "alice-pw", expiry, {"02:00:00:00:00:a1", "02:00:00:00:00:a2"}},
      {"bob", "bob-pw", expiry, {"02:00:00:00:00:b1"}},
  };
}

class StartupSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.router().setOnlineDevices({{"02:00:00:00:00:a1", "192.168.10.21", "alice-phone"}});
  }

  // Returns a copy that a test may change before start(); the broker's port is already known, as
  // broker_ is constructed with the fixture.
  std::map<std::string, std::string> environment() const {
    auto env = site_.agentEnvironment(broker_.port());
    // Present and empty: no periodic check, only the one at start-up.
    env["EXECUTE_INTERVAL_MIN"] = "";
    return env;
  }

  // The agent fetches the client list as part of its start-up, so the cloud's answers have to be
  // set before this call. A peer scripted later would race with the fetch.
  void start(const std::map<std::string, std::string>& env) {
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  }

  // Compares the whole message part of a line, without its timestamp. The local copy keeps begin()
  // and end() on one vector while the agent may still be writing.
  std::size_t countEntries(const std::string& message) const {
    const auto lines = agent_->lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const auto& line) { return nas::testing::logMessage(line) == message; }));
  }

  // Searches the raw line for a part of it, so "Fetch Users" counts "[ostrevan][500]Fetch Users"
  // and "[ostrevan][]Fetch Users" alike. That makes it the one to use for showing that a line is
  // absent whatever its code.
  std::size_t countContaining(const std::string& text) const {
    const auto lines = agent_->lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const auto& line) { return line.find(text) != std::string::npos; }));
  }

  // Needs a started agent and sees just the lines written so far, so the tests call it after their
  // waits.
  void expectNoSecretsLogged() const {
    const auto& options = site_.options();
    for (const auto& line : agent_->lines()) {
      EXPECT_EQ(line.find(options.accessKey), std::string::npos) << line;
      EXPECT_EQ(line.find(options.router.password), std::string::npos) << line;
      EXPECT_EQ(line.find(options.router.loginPrefix), std::string::npos) << line;
    }
  }

  void expectOneClientListRequest() const {
    const auto requests = site_.cloud().requests();
    // Exactly one, so a repeated fetch fails as well as a missing one. The ASSERT also guards
    // front() on an empty list; it leaves this helper only, and the calling test goes on.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/callback/client");
    EXPECT_EQ(request.body, "");
    // Counted apart from the value, because a header sent twice could still compare equal below.
    EXPECT_EQ(request.headerCount("Identifier"), 1u);
    EXPECT_EQ(request.header("Identifier"), site_.options().identifier);
    EXPECT_EQ(request.headerCount("Access-Key"), 1u);
    EXPECT_EQ(request.header("Access-Key"), site_.options().accessKey);
  }

  // The assertions evaluate it only when they fail, so the text shows the log as it stood at that
  // moment.
  std::string dump() const {
    std::string out;
    for (const auto& line : agent_->lines()) out += "  | " + line + "\n";
    return out;
  }

  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

// One answer of the cloud service and what the agent should make of it. The second bracket of
// fetchMessage holds the code the agent read from the body, and is empty when it could read none,
// as with NotJson and NullCode.
struct CloudAnswerCase {
  const char* name;
  std::function<void(sim::FakeCloud&)> script;
  const char* fetchMessage;
  bool synced;
};

// GoogleTest finds this through the parameter's type, so it has to stay in the same namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const CloudAnswerCase& c, std::ostream* os) { *os << c.name; }

class CloudAnswerTest : public StartupSyncTest,
                        public ::testing::WithParamInterface<CloudAnswerCase> {};

// Whatever the service answers short of rejecting the credentials, the agent
// logs the code it read, syncs only on 200, and goes on to the router.
TEST_P(CloudAnswerTest, LogsFetchedCodeAndGoesOnToTheRouter) {
  GetParam().script(site_.cloud());
  start(environment());

  // The index is kept so that the next wait can begin one line further on: with the fetch at index
  // 1, the search for the sync line starts at 2, and a sync logged before the fetch would not
  // satisfy it.
  const auto fetch =
      agent_->waitForLineIndex(nas::testing::logEntryIs(GetParam().fetchMessage), kWait);
  ASSERT_TRUE(fetch) << dump();
  if (GetParam().synced) {
    EXPECT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kWait,
                                    *fetch + 1))
        << dump();
  }
  // A case without a sync has no line to wait for, so the login is the sign that start-up has
  // passed that step. Counting earlier could give 0 merely because the line was still to come.
  ASSERT_TRUE(site_.router().waitForLogins(1, kWait)) << dump();

  // The sync line, when there is one, comes before the router is contacted.
  EXPECT_EQ(countEntries("[local][200]Sync Mac To DB"), GetParam().synced ? 1u : 0u) << dump();
  EXPECT_EQ(countContaining("Fetch Users"), 1u) << dump();
  // This message belongs to the rejected credentials, which end the agent; no other answer may
  // lead there.
  EXPECT_EQ(countContaining("Nas Identifier/AccessKey Wrong"), 0u) << dump();
  EXPECT_TRUE(agent_->running());
  expectOneClientListRequest();
  expectNoSecretsLogged();
  // The two helpers above report failures without the log, so it is printed here once for them.
  if (::testing::Test::HasFailure()) std::cerr << dump();
}

INSTANTIATE_TEST_SUITE_P(
    StartupSync, CloudAnswerTest,
    ::testing::Values(
        CloudAnswerCase{"ListOfClients",
                        [](sim::FakeCloud& cloud) { cloud.setClients(someClients()); },
                        "[ostrevan][200]Fetch Users", true},
        CloudAnswerCase{"EmptyList", [](sim::FakeCloud& cloud) { cloud.setClients({}); },
                        "[ostrevan][200]Fetch Users", true},
        CloudAnswerCase{"CodeAsText",
                        [](sim::FakeCloud& cloud) {
                          cloud.setClients(someClients());
                          // The quotes are part of the JSON: the code arrives as the text "200"
                          // instead of a number and must still count as 200.
                          cloud.setCodeJson("\"200\"");
                        },
                        "[ostrevan][200]Fetch Users", true},
        CloudAnswerCase{"GzipAnswer",
                        [](sim::FakeCloud& cloud) {
                          cloud.setClients(someClients());
                          // The expected log is the same as for the plain answer, so the agent has
                          // to unpack the body before it reads the code.
                          cloud.setGzip(true);
                        },
                        "[ostrevan][200]Fetch Users", true},
        CloudAnswerCase{"HttpStatusIgnored",
                        [](sim::FakeCloud& cloud) {
                          cloud.setClients(someClients());
                          // The HTTP status says 503 while the body's code stays 200; the body
                          // decides, and the list is synced.
                          cloud.setHttpStatus(503);
                        },
                        "[ostrevan][200]Fetch Users", true},
        CloudAnswerCase{"OtherCode",
                        [](sim::FakeCloud& cloud) {
                          // A usable list is set although the code is 500, so a missing sync can
                          // only come from the code, not from having nothing to sync.
                          cloud.setClients(someClients());
                          cloud.setCode(500);
                        },
                        "[ostrevan][500]Fetch Users", false},
        CloudAnswerCase{"NotJson",
                        [](sim::FakeCloud& cloud) { cloud.setRawBody("<html>oops</html>"); },
                        "[ostrevan][]Fetch Users", false},
        CloudAnswerCase{
            "NullCode",
            [](sim::FakeCloud& cloud) { cloud.setRawBody(R"({"code":null,"data":[]})"); },
            "[ostrevan][]Fetch Users", false}),
    [](const ::testing::TestParamInfo<CloudAnswerCase>& info) { return info.param.name; });

// Tests count fetches and Sync lines; the agent they start keeps its
// scheduled syncs (minutes 0 and 30 of its local clock) far from them.
TEST_F(StartupSyncTest, AgentUnderTestRunsClearOfItsScheduledSyncs) {
  site_.cloud().setClients(someClients());
  start(environment());
  ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[local][200]Sync Mac To DB"), kWait))
      << dump();
  // "YYYY/MM/DD HH:MM:SS ...", after the notice of the site's http:// router
  const auto lines = agent_->lines();
  // Guards lines[0] and lines[1] below; the sync line already waited for is not the first one.
  ASSERT_GE(lines.size(), 2u) << dump();
  EXPECT_EQ(lines[0], nas::testing::kClearTextRouterLine);
  const std::string first = lines[1];
  // Checked before the minute is cut out, since substr and stoi throw on a line that is too short
  // or has no digits there.
  ASSERT_TRUE(nas::testing::logMessage(first)) << first;
  // "YYYY/MM/DD " takes 11 characters and "HH:" three more, so the minute is at 14 and 15: a time
  // of 10:35:07 gives 35, and 35 % 30 is 5.
  const int minute = std::stoi(first.substr(14, 2));
  // Accepts minutes 5, 6, 35 and 36; the second of each pair allows for a minute turning over
  // during start-up. Even from 6:59 there are 23 minutes left until the sync at 30, far more than
  // the waits of a test.
  EXPECT_TRUE(minute % 30 == 5 || minute % 30 == 6) << first;
}

TEST_F(StartupSyncTest, RejectedCredentialsEndTheAgentBeforeAnyRouterOrBrokerContact) {
  site_.cloud().setClients(someClients());
  // The list itself is valid, so the code alone must stop the agent. The log shows it twice: as
  // 42207 in the fetch line, then as the agent's own 422.
  site_.cloud().setCode(42207);
  start(environment());

  const auto status = agent_->waitForExit(kWait);
  ASSERT_TRUE(status) << dump();
  EXPECT_EQ(*status, 1) << dump();
  // The process can be gone while its last output is still unread; the exact comparison below
  // needs all of it.
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));

  // Compares the complete list, so an extra line, such as a sync, fails too.
  EXPECT_EQ(nas::testing::messagesOf(agent_->lines()),
            (std::vector<std::string>{nas::testing::kClearTextRouterMessage,
                                      "[ostrevan][42207]Fetch Users",
                                      "[ostrevan][422]Nas Identifier/AccessKey Wrong"}))
      << dump();
  // The agent has ended, so these zeros are final and need no waiting time.
  EXPECT_EQ(site_.router().loginCount(), 0u);
  EXPECT_TRUE(site_.router().calls().empty());
  EXPECT_EQ(site_.portal().requestCount(), 0u);
  for (const auto& line : broker_.logLines()) {
    // The broker's own log is the witness here: it would show a connection even if the agent
    // logged nothing about it.
    EXPECT_EQ(line.find("New client connected"), std::string::npos) << line;
  }
  expectOneClientListRequest();
  expectNoSecretsLogged();
}

// A transport failure is written as a plain line outside the log; there is
// no code to report, and start-up goes on.
struct TransportFailureCase {
  const char* name;
  // Changes the environment so that the cloud service cannot be reached.
  std::function<void(std::map<std::string, std::string>&, const nas::testing::TempDir&)> breakLink;
  // When false, the test also requires that the cloud service received no request.
  bool reachesCloud;
  // Split from lineHas so that a varying part between them, such as the port in the certificate
  // message, need not be known. Both must be found in the same line.
  std::string lineStart;  // of the failure's plain line
  std::string lineHas;    // further on in it
};

void PrintTo(const TransportFailureCase& c, std::ostream* os) { *os << c.name; }

class CloudTransportFailureTest : public StartupSyncTest,
                                  public ::testing::WithParamInterface<TransportFailureCase> {};

TEST_P(CloudTransportFailureTest, WritesPlainErrorLineAndGoesOn) {
  site_.cloud().setClients(someClients());
  // Holds files a case creates, such as the other CA's certificate. The agent gets only their
  // path, so they must still exist once it runs.
  nas::testing::TempDir scratch;
  auto env = environment();
  GetParam().breakLink(env, scratch);
  start(env);

  ASSERT_TRUE(agent_->waitForLine(
      [](const std::string& line) {
        return nas::testing::plainLine()(line) && line != nas::testing::kClearTextRouterLine;
      },
      kWait))
      << dump();
  // The wait above accepts any other plain line; this checks the wording, and that the failure is
  // reported once.
  EXPECT_EQ(nas::testing::countMatching(agent_->lines(),
                                        [&](const std::string& line) {
                                          return line.starts_with(GetParam().lineStart) &&
                                                 line.find(GetParam().lineHas) != std::string::npos;
                                        }),
            1u)
      << dump();
  ASSERT_TRUE(site_.router().waitForLogins(1, kWait)) << dump();
  // Not even a line with empty brackets, which is what an unreadable answer gives: here there was
  // no answer at all.
  EXPECT_EQ(countContaining("Fetch Users"), 0u) << dump();
  EXPECT_EQ(countContaining("Sync Mac To DB"), 0u) << dump();
  EXPECT_TRUE(agent_->running());
  if (!GetParam().reachesCloud) {
    // With the untrusted certificate the agent does reach the port, but it must break off before
    // sending a request, which would carry the access key.
    EXPECT_EQ(site_.cloud().requestCount(), 0u);
  }
  expectNoSecretsLogged();
}

INSTANTIATE_TEST_SUITE_P(
    StartupSync, CloudTransportFailureTest,
    ::testing::Values(TransportFailureCase{"ClosedPort",
                                           [](auto& env, const nas::testing::TempDir&) {
                                             // Nothing is expected to listen on this port, so the
                                             // connection itself fails, before any TLS.
                                             env["ORV_API_URL"] =
                                                 "https://127.0.0.1:" +
                                                 std::to_string(nas::testing::freePort());
                                           },
                                           false, "Failed to connect to 127.0.0.1 port ", ""},
                      // The service's certificate is signed by a CA the agent does not
                      // trust: the request must never be sent.
                      TransportFailureCase{"UntrustedCertificate",
                                           [](auto& env, const nas::testing::TempDir& scratch) {
                                             // Makes a separate set of certificates and has the
                                             // agent trust that CA in place of the site's, so
                                             // verification is what fails.
                                             env["SSL_CERT_FILE"] =
                                                 sim::makeTestCertificates(scratch.path()).caFile;
                                           },
                                           false, "certificate of the cloud service (127.0.0.1:",
                                           ") refused: not trusted (SSL certificate problem: "}),
    [](const ::testing::TestParamInfo<TransportFailureCase>& info) { return info.param.name; });

}  // namespace
