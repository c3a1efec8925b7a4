// The built agent's control socket and nas-agentctl against it: the status
// and the devices as JSON and as columns, the picks by MAC and name, the exit
// statuses of a missing and of a silent agent, the answers while a check
// waits on a slow portal, bad requests, the socket's mode, and no secret in
// any answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/site.h"
#include "tests/support/agent_log.h"
#include "tests/support/agent_process.h"
#include "tests/support/agentctl.h"
#include "tests/support/eventually.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/net.h"
#include "tests/support/secrets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the built agent and nas-agentctl as processes of their own against a simulated site and a
// real broker, and checks what comes back over the agent's Unix socket. The agent fetches the
// client list and checks the devices as it starts, so a test shapes the site first, then starts
// the agent, then queries it. What the fixture's query helpers print is collected, and the
// teardown searches it and the agent's log for secrets. Other tests put something unusable at the
// socket's path and expect the agent to exit with status 1 before it asks the cloud anything.
constexpr auto kWait = 20s;
const std::string kA1 = "02:00:00:00:00:a1";
const std::string kA2 = "02:00:00:00:00:a2";
const std::string kB1 = "02:00:00:00:00:b1";
const std::string kAlicePassword = "alice-pw-9";
const std::string kBobPassword = "bob-pw-9";

// The MAC column of a devices table, header left out.
std::vector<std::string> macColumn(const std::string& table) {
  std::vector<std::string> macs;
  std::istringstream lines(table);
  std::string line;
  // The heading row is read and dropped, so a table with headings alone and an empty output both
  // give an empty list.
  std::getline(lines, line);
  while (std::getline(lines, line)) macs.push_back(line.substr(0, line.find(' ')));
  return macs;
}

// Keeps the order of the answer, so comparing the result with a list checks the order of the
// devices too. A missing key makes at() throw instead of giving a shorter list.
std::vector<std::string> macsOf(const json& answer) {
  std::vector<std::string> macs;
  for (const auto& device : answer.at("devices")) macs.push_back(device.at("mac"));
  return macs;
}

// Each test has its own site, broker, directory and socket path. SetUp does not start the agent,
// so a test can still change the site or occupy the path first; agent_ stays null in tests that
// need the tool alone or run agents of their own.
class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made once and kept, so that the expiry shown by the agent can be compared with the very text
    // the cloud sent. At 24 hours ahead no device counts as expiring within the hour.
    expiry_ = sim::expiryText(24h);
    // The two names differ in case on purpose: the picks "alice" and "BOB" must find them only
    // because names are folded.
    site_.cloud().setClients(
        {{"Alice", kAlicePassword, expiry_, {kA1, kA2}}, {"bob", kBobPassword, expiry_, {kB1}}});
    // a1 online and authenticated by the start-up check, a2 offline, b1
    // online and authenticated already.
    site_.router().setOnlineDevices(
        {{kA1, "192.168.10.21", "alice-phone"}, {kB1, "192.168.10.31", "bob-phone"}});
    // Without this session the start-up check would send two portal requests instead of one, as b1
    // is online too.
    site_.router().setSessions({{0, kB1, "bob", "192.168.10.31"}});
  }

  void TearDown() override {
    // With no agent_ there is no log to search, and the collected answers are not searched either.
    if (!agent_) return;
    auto secrets = nas::testing::siteSecrets(site_);
    secrets.push_back({"client password", kAlicePassword});
    // The clients' passwords are chosen in this file, so they are added by hand to the secrets the
    // site knows of.
    secrets.push_back({"client password", kBobPassword});
    nas::testing::expectNoSecretsIn(answers_, secrets);
    nas::testing::expectNoSecretsLogged(
        *agent_, site_, {{"client password", kAlicePassword}, {"client password", kBobPassword}});
    if (HasFailure()) std::cerr << nas::testing::dumpLines(agent_->lines());
  }

  std::map<std::string, std::string> environment() {
    auto env = site_.agentEnvironment(broker_.port());
    // With the interval empty, the tests count on no further check after the one at start-up. That
    // keeps the kick counters still while they are read.
    env["EXECUTE_INTERVAL_MIN"] = "";
    env["NAS_CONTROL_SOCKET"] = socket_;
    // Expiries then read in local time as the cloud wrote them.
    env["TZ"] = "Asia/Shanghai";
    return env;
  }

  // Tests read the results of the first sync and check straight after this returns, so they rely
  // on the agent logging its connection to the broker after both are done.
  void startAndWaitConnected(const std::map<std::string, std::string>& env) {
    agent_ = std::make_unique<nas::testing::AgentProcess>(env);
    ASSERT_TRUE(agent_->waitForLine(nas::testing::logEntryIs("[mqtt][200]Connected"), kWait));
  }

  // nas-agentctl against the agent; its output is kept for the secrets check.
  nas::testing::CapturedRun ask(const std::vector<std::string>& args) {
    // The status is handed back unchecked because callers expect different ones. Both streams are
    // kept, since an error text could carry a secret as well as an answer could.
    nas::testing::CapturedRun run = nas::testing::agentctlAt(socket_, args);
    answers_.push_back(run.out);
    answers_.push_back(run.err);
    return run;
  }

  json askJson(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), args.begin(), args.end());
    nas::testing::CapturedRun run = ask(all);
    // Status 1 still comes with a JSON answer, as when a picked device is unknown. Higher statuses
    // mean that no usable answer was had.
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.err;
    // With exceptions off, text that is no JSON gives a discarded value, for which is_object() is
    // false. A caller can test that before it reads keys.
    return json::parse(run.out, nullptr, false);
  }

  std::string expiry_;
  sim::Site site_;
  nas::testing::MosquittoBroker broker_;
  nas::testing::TempDir dir_{"nas-ctl-"};
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  const std::string socket_ = dir_.file("control.sock");
  std::vector<std::string> answers_;
  std::unique_ptr<nas::testing::AgentProcess> agent_;  // last: ended before the peers go
};

TEST_F(ControlSocketTest, StatusTellsTheTableTheLastSyncAndCheckTheBrokerAndTheRouter) {
  startAndWaitConnected(environment());
  const json status = askJson({"status"});
  // ask() stores the output before the error text, so the first entry is the raw output of this
  // very call.
  ASSERT_TRUE(status.is_object()) << answers_.front();

  EXPECT_EQ(status.at("version"), "1.0.0");
  EXPECT_GE(status.at("uptime_s").get<int>(), 0);
  // Compared as a whole object, so an extra key fails as a wrong count does. Of a1, a2 and b1 the
  // two online ones are authenticated: b1 by its session on the router, a1 by the start-up check.
  EXPECT_EQ(status.at("devices"),
            json({{"total", 3}, {"online", 2}, {"authenticated", 2}, {"expiring_within_hour", 0}}));
  const json& sync = status.at("last_sync");
  EXPECT_EQ(sync.at("outcome"), "list stored");
  EXPECT_EQ(sync.at("code"), 200);
  EXPECT_EQ(sync.at("devices_stored"), 3);
  const json& check = status.at("last_check");
  EXPECT_EQ(check.at("requests_sent"), 1);  // a1 only: b1 was authenticated already
  EXPECT_EQ(check.at("requests_failed"), 0);
  EXPECT_EQ(check.at("devices_left"), 0);
  EXPECT_GE(check.at("took_ms").get<int>(), 0);
  EXPECT_TRUE(status.at("broker").at("connected").get<bool>());
  EXPECT_TRUE(status.at("broker").at("last_loss").is_null());
  EXPECT_EQ(status.at("broker").at("reconnections"), 0);
  // One login has to serve all that the agent asks of the router during start-up; a second one, or
  // a repeat after an expired session, changes the object.
  EXPECT_EQ(status.at("router"),
            json({{"logged_in", true}, {"logins", 1}, {"session_expired_repeats", 0}}));
  EXPECT_EQ(status.at("events_handled"), 0);
  EXPECT_EQ(status.at("kicks"), json({{"done", 0},
                                      {"failed", 0},
                                      {"confirmed", 0},
                                      {"still_listed", 0},
                                      {"given_up", 0},
                                      {"pending", 0},
                                      {"pending_since", nullptr},
                                      {"awaiting_list", 0}}));
  // For the skew and the table only the presence of the key is checked; their values are not
  // pinned.
  EXPECT_TRUE(status.contains("clock_skew_s"));
  EXPECT_TRUE(status.at("table").contains("held_by"));

  // The columns: one line per item, every value starting in one column.
  const nas::testing::CapturedRun columns = ask({"status"});
  ASSERT_EQ(columns.status, 0) << columns.err;
  std::istringstream lines(columns.out);
  std::string line;
  // Collects the column at which each value starts. As a set it keeps one entry as long as all
  // lines agree.
  std::set<std::size_t> valueColumns;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    // The name ends at the first double space, not at the first space, because names such as "last
    // sync" hold a single one.
    const std::size_t gap = line.find("  ");
    ASSERT_NE(gap, std::string::npos) << line;
    names.push_back(line.substr(0, gap));
    // A line with a name and no value would give npos here, which adds a second entry to the set
    // and so fails the size check.
    valueColumns.insert(line.find_first_not_of(' ', gap));
  }
  // The longest names, such as "router session", have 14 characters; with two spaces after them
  // the values start at column 16. "pending kicks" has 13 and is padded with three.
  EXPECT_EQ(valueColumns.size(), 1u) << columns.out;
  EXPECT_EQ(names,
            (std::vector<std::string>{"version", "up", "devices", "last sync", "last check",
                                      "broker", "router session", "events handled", "kicks",
                                      "pending kicks", "reconcile", "clock skew", "device table"}));
  EXPECT_NE(columns.out.find("3 (2 online, 2 authenticated, 0 expiring within the hour)"),
            std::string::npos)
      << columns.out;
  EXPECT_NE(columns.out.find("code 200, 3 devices stored"), std::string::npos) << columns.out;
}

TEST_F(ControlSocketTest, StatusCountsEventsKicksAndBrokerLosses) {
  startAndWaitConnected(environment());
  // Alice drops a1: one event, one kick (a1 holds the portal session the
  // start-up check opened).
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/show", 1, kWait));
  // The event carries the client's new list of MACs. It names a2 alone, so a1 is dropped for being
  // absent from it.
  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                              R"({"name":"Alice","mac":[")" + kA2 + R"("]})"));
  ASSERT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Kick User: Alice, Mac: " + kA1), kWait));
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/kick", 1, kWait));
  json status;
  // The log line and the router call do not show that the event has been counted yet, so the
  // status is asked for again until it has. The lambda writes to the outer variable, and the
  // checks below read the last answer.
  ASSERT_TRUE(nas::testing::eventually(
      [&] {
        status = askJson({"status"});
        return status.is_object() && status.at("events_handled") == 1;
      },
      kWait));
  EXPECT_EQ(status.at("kicks").at("done"), 1);
  EXPECT_EQ(status.at("kicks").at("failed"), 0);
  // Kicked: the router's next list confirms it (no check runs here).
  EXPECT_EQ(status.at("kicks").at("pending"), 0);
  // A kick the router accepted counts as done at once but stays unconfirmed until a later session
  // list lacks the device. Here done and awaiting_list are therefore both 1 while pending is 0.
  EXPECT_EQ(status.at("kicks").at("awaiting_list"), 1);
  EXPECT_EQ(status.at("devices").at("total"), 2);

  // The loss must be logged before the status is asked for, or the answer could still show the
  // connection as up.
  broker_.stop();
  ASSERT_TRUE(agent_->waitForLine("[mqtt][500]Connect lost: ", kWait));
  status = askJson({"status"});
  ASSERT_TRUE(status.is_object());
  EXPECT_FALSE(status.at("broker").at("connected").get<bool>());
  EXPECT_TRUE(status.at("broker").at("last_loss").is_string());
  EXPECT_FALSE(status.at("broker").at("last_loss_reason").get<std::string>().empty());
  EXPECT_EQ(status.at("broker").at("losses"), 1);
}

TEST_F(ControlSocketTest, DevicesShowEveryFieldButThePassword) {
  startAndWaitConnected(environment());
  const json answer = askJson({"devices"});
  ASSERT_TRUE(answer.is_object());
  // The checks by index below depend on this order, a1 at 0 and a2 at 1, so the test stops here if
  // it differs.
  ASSERT_EQ(macsOf(answer), (std::vector<std::string>{kA1, kA2, kB1}));
  const json& a1 = answer.at("devices").at(0);
  EXPECT_EQ(a1.at("name"), "Alice");
  EXPECT_EQ(a1.at("online"), true);
  EXPECT_EQ(a1.at("auth"), true);
  EXPECT_EQ(a1.at("ip"), "192.168.10.21");
  EXPECT_EQ(a1.at("expires"), expiry_);
  // 24 hours are 86400 seconds. The tolerance of 120 covers the time spent since SetUp made the
  // expiry, including the start of the agent.
  EXPECT_NEAR(a1.at("seconds_left").get<double>(), 24 * 3600, 120);
  const json& a2 = answer.at("devices").at(1);
  EXPECT_EQ(a2.at("online"), false);
  EXPECT_EQ(a2.at("auth"), false);
  // An offline device has its address as empty text; the key is neither null nor left out.
  EXPECT_EQ(a2.at("ip"), "");
  for (const auto& device : answer.at("devices")) {
    // The seven fields are mac, name, online, auth, ip, expires and seconds_left. A field added to
    // the answer fails here, whatever its name.
    EXPECT_EQ(device.size(), 7u) << device.dump();
    EXPECT_FALSE(device.contains("password"));
  }
  EXPECT_EQ(answer.at("unmatched"), json::array());

  const nas::testing::CapturedRun columns = ask({"devices"});
  ASSERT_EQ(columns.status, 0) << columns.err;
  std::istringstream lines(columns.out);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(header.rfind("MAC ", 0), 0u) << header;
  // MAC is left out of the list because it stands at column 0, where there is no character before
  // it for the second check to look at.
  for (const char* column : {"NAME", "ONLINE", "AUTH", "IP", "EXPIRES", "SECONDS LEFT"}) {
    const std::size_t at = header.find(column);
    ASSERT_NE(at, std::string::npos) << column;
    // Each value starts under its heading.
    EXPECT_NE(first[at], ' ') << column << "\n" << columns.out;
    // The space before it shows that the value begins in this column and is not the tail of a
    // longer value to its left.
    EXPECT_EQ(first[at - 1], ' ') << column << "\n" << columns.out;
  }
  EXPECT_NE(first.find(expiry_), std::string::npos) << first;
}

// A client's name with C1 controls (U+009B starts an escape sequence on
// some terminals, as ESC does) reaches neither the log nor the tables as it
// is: the log escapes each byte, a table shows "?" for each character.
TEST_F(ControlSocketTest, ControlCharactersOfANameAreShownEscapedInTheLogAndTheTables) {
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "2" after \x9b and the "c" after \x1b would become part of the escapes. The last two bytes are
  // an accented letter in UTF-8, no control, and must come through unchanged.
  const std::string name =
      "mal\xc2\x9b"
      "2J\xc2\x85ory\x1b"
      "c\xc3\xa9";
  site_.cloud().setClients({{name, kAlicePassword, expiry_, {kA1}}});
  startAndWaitConnected(environment());
  // In the log each C1 control shows as two escapes, one for each of its UTF-8 bytes, and ESC as
  // one. The accented letter stays as its raw bytes.
  EXPECT_EQ(nas::testing::countEntries(agent_->lines(),
                                       "[local][200]Auth User: mal\\xc2\\x9b2J\\xc2\\x85ory"
                                       "\\x1bc\xc3\xa9, Mac: " +
                                           kA1 + ", IP: 192.168.10.21"),
            1u);
  const nas::testing::CapturedRun columns = ask({"devices"});
  ASSERT_EQ(columns.status, 0) << columns.err;
  // The name's three controls give three question marks, although two of them are two bytes long.
  // Counting by byte would give five.
  EXPECT_NE(columns.out.find(kA1 + "  mal?2J?ory?c\xc3\xa9  yes"), std::string::npos)
      << columns.out;
  EXPECT_EQ(columns.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(columns.out.find("\xc2\x85"), std::string::npos);
}

TEST_F(ControlSocketTest, DevicesPickedByMacOrNameAndAnUnknownOneIsStatusOne) {
  startAndWaitConnected(environment());
  // The picks are the arguments after the command, shown the MACs expected in order, and unmatched
  // the picks that find nothing, spelled as they were typed.
  struct Case {
    std::vector<std::string> picks;
    std::vector<std::string> shown;
    std::vector<std::string> unmatched;
  };
  // The case that asks for bob before a2 expects a2 first: the rows follow the order of the MACs,
  // not that of the picks.
  const std::vector<Case> cases{
      {{}, {kA1, kA2, kB1}, {}},
      {{"alice"}, {kA1, kA2}, {}},  // names with A-Z folded
      {{kB1}, {kB1}, {}},
      {{"BOB", kA2}, {kA2, kB1}, {}},
      {{kA1, "Alice"}, {kA1, kA2}, {}},                    // shown once, in MAC order
      {{"02:00:00:00:00:A1"}, {}, {"02:00:00:00:00:A1"}},  // MACs byte for byte
      {{"nobody"}, {}, {"nobody"}},
      {{"bob", "nobody"}, {kB1}, {"nobody"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& pick : c.picks) label += pick + " ";
    SCOPED_TRACE("devices " + label);
    std::vector<std::string> args{"--json", "devices"};
    args.insert(args.end(), c.picks.begin(), c.picks.end());
    const nas::testing::CapturedRun asJson = ask(args);
    // One unknown pick is enough for status 1, even when others matched: "bob" with "nobody" shows
    // b1 and still ends with 1.
    EXPECT_EQ(asJson.status, c.unmatched.empty() ? 0 : 1) << asJson.err;
    const json answer = json::parse(asJson.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << asJson.out;
    EXPECT_EQ(macsOf(answer), c.shown);
    EXPECT_EQ(answer.at("unmatched"), json(c.unmatched));

    // Takes off the leading --json, so the same picks are asked for again as columns. Both forms
    // must agree on the status and on the devices.
    args.erase(args.begin());
    const nas::testing::CapturedRun columns = ask(args);
    EXPECT_EQ(columns.status, asJson.status);
    EXPECT_EQ(macColumn(columns.out), c.shown) << columns.out;
    // Unknown picks are reported on the error stream, which leaves nothing but the table in the
    // output.
    for (const auto& unknown : c.unmatched)
      EXPECT_NE(columns.err.find("no such device: " + unknown), std::string::npos) << columns.err;
  }
}

TEST_F(ControlSocketTest, NoAgentIsStatusTwoAndSaysWhereItLooked) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string lookedAt;
  };
  // The first case names the socket outright. The second gives only the runtime directory, to
  // which the tool must add control.sock by itself. No agent runs, so neither path exists.
  const std::vector<Case> cases{
      {{{"NAS_CONTROL_SOCKET", dir_.file("none.sock")}}, dir_.file("none.sock")},
      {{{"RUNTIME_DIRECTORY", dir_.path()}}, dir_.file("control.sock")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookedAt);
    const nas::testing::CapturedRun run = nas::testing::runAgentctl({"status"}, c.environment);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(run.err.find("looked at " + c.lookedAt), std::string::npos) << run.err;
  }
  // A file that is no socket is no agent either.
  std::ofstream(dir_.file("plain")) << "x";
  // Here the path exists and connecting fails for another reason than a missing file, yet the
  // status has to be the same.
  EXPECT_EQ(nas::testing::agentctlAt(dir_.file("plain"), {"devices"}).status, 2);
}

TEST_F(ControlSocketTest, AnAgentThatNeverAnswersIsStatusThree) {
  // Takes connections into its backlog and never answers.
  const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough for connect() to succeed, as the kernel completes connections into the
  // backlog without an accept(). The tool thus gets past connecting and runs into its time limit,
  // which is status 3 and not 2.
  ASSERT_EQ(listen(silent, 8), 0);
  for (const char* command : {"status", "devices"}) {
    const nas::testing::CapturedRun run = nas::testing::agentctlAt(socket_, {command});
    EXPECT_EQ(run.status, 3) << command;
    EXPECT_NE(run.err.find("no answer within 5 s from " + socket_), std::string::npos) << run.err;
  }
  close(silent);
}

TEST_F(ControlSocketTest, AQueryDuringACheckOnASlowPortalAnswersWithinTheLimit) {
  // The start-up check's one portal request takes 8 s, beyond the tool's
  // limit of 5 s.
  site_.portal().setDelay(8s);
  // Started without waiting for the broker connection, since the queries must fall into the
  // start-up check and that wait could outlast it.
  agent_ = std::make_unique<nas::testing::AgentProcess>(environment());
  ASSERT_TRUE(site_.router().waitForCallsTo("ppp_online/show", 1, kWait));
  // The router's list alone does not show that the portal was reached. A request in flight does,
  // and from then on the check is held for the length of the delay.
  ASSERT_TRUE(nas::testing::eventually([&] { return site_.portal().inFlight() == 1; }, kWait));
  for (const char* command : {"status", "devices"}) {
    const nas::testing::CapturedRun run = ask({"--json", command});
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    EXPECT_TRUE(json::parse(run.out, nullptr, false).is_object()) << run.out;
  }
  // Both answered while the check still waited on the portal.
  EXPECT_FALSE(
      agent_->waitForLine(nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), 0ms));
  // The check must also finish once the portal answers: the queries in between may not have
  // stopped it.
  EXPECT_TRUE(agent_->waitForLine(
      nas::testing::logEntryIs("[local][200]Complete Check Auth Status"), kWait));
}

TEST_F(ControlSocketTest, BadRequestsGetAnErrorAnswerAndTheAgentGoesOn) {
  startAndWaitConnected(environment());
  struct Case {
    std::string label;
    std::string bytes;
  };
  // The text with control bytes needs its length spelled out, as a C string would end at the NUL:
  // 12 bytes up to the opening quote of the value, 2 letters, 2 controls, 3 letters and 3 closing
  // bytes make 22. The oversized case sends 65536 bytes with no line break, so the error cannot
  // wait for the end of a line.
  const std::vector<Case> cases{
      {"no JSON", "status\n"},
      {"empty line", "\n"},
      {"a list", "[\"status\"]\n"},
      {"request no text", R"({"request":5})"
                          "\n"},
      {"unknown request", R"({"request":"reboot"})"
                          "\n"},
      {"match no list", R"({"request":"devices","match":"bob"})"
                        "\n"},
      {"match of numbers", R"({"request":"devices","match":[1,2]})"
                           "\n"},
      {"control bytes", std::string("{\"request\":\"st\0\x01tus\"}\n", 22)},
      {"invalid UTF-8", "{\"request\":\"\xff\xfe\"}\n"},
      {"over the size cap", std::string(64 * 1024, 'x')},
      {"closed without a line break", R"({"request":"reboot"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<std::string> answer = nas::testing::rawExchange(socket_, c.bytes, kWait);
    ASSERT_TRUE(answer);
    // These bytes go to the socket directly and not through ask(), so the answer is added by hand
    // to what the teardown searches.
    answers_.push_back(*answer);
    ASSERT_FALSE(answer->empty());
    EXPECT_EQ(answer->back(), '\n');
    // Together with the check of the last character, this makes the answer exactly one line,
    // whatever bytes the request held.
    EXPECT_EQ(std::count(answer->begin(), answer->end(), '\n'), 1);
    const json parsed = json::parse(*answer, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << *answer;
    EXPECT_TRUE(parsed.at("error").is_string()) << *answer;
  }
  // A request that was refused may neither end the agent nor keep the next proper query from being
  // answered.
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(ask({"status"}).status, 0);
}

TEST_F(ControlSocketTest, SilentClientsAreLetGoAndTheirNumberIsBounded) {
  startAndWaitConnected(environment());
  // Four clients that say nothing take every place.
  std::vector<int> silent;
  // connect() can return before the agent has accepted the connection, so after this loop the four
  // places need not be taken yet. That is why the fifth client below tries repeatedly.
  for (int i = 0; i < 4; ++i) {
    silent.push_back(nas::testing::connectUnix(socket_));
    ASSERT_GE(silent.back(), 0);
  }
  // A fifth is turned away at once with an error answer.
  std::optional<std::string> turnedAway;
  ASSERT_TRUE(nas::testing::eventually(
      [&] {
        turnedAway = nas::testing::rawExchange(socket_,
                                               R"({"request":"status"})"
                                               "\n",
                                               kWait);
        return turnedAway && turnedAway->find("\"error\"") != std::string::npos;
      },
      kWait));
  EXPECT_NE(turnedAway->find("busy"), std::string::npos) << *turnedAway;
  // Each silent one is closed after its few seconds, without an answer.
  for (int fd : silent) {
    // An empty text means the agent closed the connection without sending anything; no value means
    // that it was still open when the wait ended.
    const std::optional<std::string> got = nas::testing::readToClose(fd, kWait);
    EXPECT_TRUE(got) << "a silent client was kept";
    if (got) {
      EXPECT_EQ(*got, "");
    }
    close(fd);
  }
  // The places of the silent clients must be free again once they have been let go.
  EXPECT_EQ(ask({"status"}).status, 0);
}

// With every place held, nas-agentctl is told so: the agent is there and
// busy (status 3), not missing (status 2), whichever of its request and the
// agent's close comes first.
TEST_F(ControlSocketTest, WithEveryPlaceHeldTheToolSaysBusy) {
  startAndWaitConnected(environment());
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(nas::testing::connectUnix(socket_));
    ASSERT_GE(silent.back(), 0);
  }
  // The four are taken in turn by the agent's accepting thread.
  ASSERT_TRUE(nas::testing::eventually(
      [&] {
        // Sends no request at all: the refusal comes upon connecting, so it shows that the four
        // places are held without depending on any command.
        const std::optional<std::string> answer = nas::testing::rawExchange(socket_, "", kWait);
        return answer && answer->find("busy") != std::string::npos;
      },
      kWait));
  // Eight rounds of both commands give 16 runs, so that both orders of the tool's write and the
  // agent's close have a chance to occur.
  for (int i = 0; i < 8; ++i) {
    for (const char* command : {"status", "devices"}) {
      const nas::testing::CapturedRun run = ask({command});
      EXPECT_EQ(run.status, 3) << command << ": " << run.err;
      EXPECT_NE(run.err.find("busy"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("no agent reachable"), std::string::npos) << run.err;
    }
  }
  for (int fd : silent) close(fd);
  // Asked repeatedly, because the agent needs a moment to notice the closed connections and free
  // their places.
  EXPECT_TRUE(nas::testing::eventually([&] { return ask({"status"}).status == 0; }, kWait));
}

// A socket at the path that a live process listens on (another agent, say)
// is not taken from it: start-up ends with status 1 and the socket stays.
TEST_F(ControlSocketTest, ASocketAnotherProcessListensOnIsLeftAloneAndStartUpEnds) {
  const int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is what sets this socket apart from a stale one: a connection to it succeeds, so the
  // agent can tell that its owner is alive.
  ASSERT_EQ(listen(other, 8), 0);
  // The inode is noted before the agent starts. Removing the socket and binding a new one at the
  // same path would leave the name alike, so the name alone proves nothing.
  struct stat before {};
  ASSERT_EQ(lstat(socket_.c_str(), &before), 0);

  agent_ = std::make_unique<nas::testing::AgentProcess>(environment());
  EXPECT_EQ(agent_->waitForExit(kWait), 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  // The whole output is this one line, so start-up ended before anything else was logged.
  EXPECT_EQ(agent_->lines(),
            (std::vector<std::string>{"control socket not made: another process listens on " +
                                      socket_ + " (an agent already running?); it is left alone"}));
  struct stat after {};
  ASSERT_EQ(lstat(socket_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The other socket is still listening, so a client must get through to it even though nothing
  // accepts the connection.
  const int client = nas::testing::connectUnix(socket_);
  EXPECT_GE(client, 0) << "the other process's socket was taken away";
  if (client >= 0) close(client);
  EXPECT_TRUE(site_.cloud().requests().empty());
  close(other);
}

TEST_F(ControlSocketTest, SocketModeIsOwnerAndGroupAndAStaleSocketIsReplaced) {
  // A socket left by an earlier run.
  {
    const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor does not remove the name from the directory. What stays behind is a
    // socket file nobody listens on, and binding to that path fails until it is removed.
    close(stale);
  }
  startAndWaitConnected(environment());
  struct stat made {};
  ASSERT_EQ(lstat(socket_.c_str(), &made), 0);
  EXPECT_TRUE(S_ISSOCK(made.st_mode));
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly read and write for owner and group. On Linux, connecting to a socket takes
  // write permission on it.
  EXPECT_EQ(made.st_mode & 07777, 0660u);
  EXPECT_EQ(ask({"status"}).status, 0);
}

TEST_F(ControlSocketTest, AFileThatIsNoSocketIsLeftAloneAndStartUpEnds) {
  std::ofstream(socket_) << "operator's notes";
  auto env = environment();
  agent_ = std::make_unique<nas::testing::AgentProcess>(env);
  EXPECT_EQ(agent_->waitForExit(kWait), 1);
  ASSERT_TRUE(agent_->waitForOutputEnd(kWait));
  // Only a stale socket may be replaced. A regular file at the path is refused, and its content is
  // read back below to show it was not touched.
  EXPECT_EQ(agent_->lines(), (std::vector<std::string>{"control socket not made: " + socket_ +
                                                       " exists and is no socket"}));
  std::ifstream kept(socket_);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "operator's notes");
  // Nothing was fetched: the setting is refused before any peer is asked.
  EXPECT_TRUE(site_.cloud().requests().empty());
}

}  // namespace

namespace {

TEST_F(ControlSocketTest, AnUnusableSocketPathEndsStartUpWithStatusOne) {
  // The slash, the 120 letters and ".sock" come to 126 bytes, beyond the limit of 107 however
  // short the directory's path is.
  const std::string tooLong = dir_.path() + "/" + std::string(120, 's') + ".sock";
  const std::string noDirectory = dir_.file("missing/control.sock");
  struct Case {
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases{
      {tooLong, "control socket path is longer than 107 bytes: \"" + tooLong + "\""},
      {noDirectory,
       "control socket not made: cannot bind " + noDirectory + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto env = environment();
    env["NAS_CONTROL_SOCKET"] = c.path;
    // A local agent for each case, ended before the next one starts. agent_ stays null, so the
    // teardown has nothing to search.
    nas::testing::AgentProcess agent(env);
    EXPECT_EQ(agent.waitForExit(kWait), 1);
    ASSERT_TRUE(agent.waitForOutputEnd(kWait));
    EXPECT_EQ(agent.lines(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(site_.cloud().requests().empty());
}

}  // namespace

namespace {

TEST_F(ControlSocketTest, WhileAKickWaitsOnTheRouterTheTableIsFreeAndKicksShowThePending) {
  startAndWaitConnected(environment());
  // Alice drops a1; its session search meets a router that never answers.
  // The event's transaction has ended: status and devices answer in full.
  site_.router().setNeverAnswer("ppp_online/show", true);
  // The list in the event leaves out a1, which starts its kick with a session search. That search
  // is the request the router now holds.
  ASSERT_TRUE(broker_.publish("orv_nas_events/" + site_.options().identifier,
                              R"({"name":"Alice","mac":[")" + kA2 + R"("]})"));
  // Only once the router holds the request is the kick known to be under way; a query sent earlier
  // could be answered before it began.
  ASSERT_TRUE(site_.router().waitForHeld(1, kWait));

  const json status = askJson({"status"});
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.at("devices").at("total"), 2);  // a1 removed already
  // Null means that nobody holds the device table, although the kick is still waiting on the
  // router.
  EXPECT_TRUE(status.at("table").at("held_by").is_null());
  const nas::testing::CapturedRun devices = ask({"devices"});
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_EQ(macColumn(devices.out), (std::vector<std::string>{kA2, kB1}));

  // The router answers again, refusing: the search and its one retry fail,
  // and a1 is pending.
  site_.router().forceResult("ppp_online/show", "40001");
  site_.router().setNeverAnswer("ppp_online/show", false);
  ASSERT_TRUE(agent_->waitForLine(
      "session search for MAC " + kA1 + " failed (router answered Result 40001)", kWait));
  json kicks;
  // The failure is logged without a promise that the pending entry is already there, so the list
  // is asked for until it has one.
  ASSERT_TRUE(nas::testing::eventually(
      [&] {
        kicks = askJson({"kicks"});
        return kicks.is_object() && kicks.at("kicks").size() == 1;
      },
      kWait));
  const json& kick = kicks.at("kicks").at(0);
  EXPECT_EQ(kick.at("mac"), kA1);
  EXPECT_EQ(kick.at("client"), "Alice");
  EXPECT_EQ(kick.at("reason"), "session search failed (router answered Result 40001)");
  // The search and its immediate retry count together as one try.
  EXPECT_EQ(kick.at("tries"), 1);
  EXPECT_TRUE(kick.at("since").is_string());

  const nas::testing::CapturedRun columns = ask({"kicks"});
  EXPECT_EQ(columns.status, 0) << columns.err;
  std::istringstream lines(columns.out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  EXPECT_TRUE(header.starts_with("MAC ")) << columns.out;
  EXPECT_NE(header.find("REASON"), std::string::npos) << columns.out;
  EXPECT_TRUE(row.starts_with(kA1 + "  Alice  ")) << columns.out;
  EXPECT_NE(row.find("session search failed (router answered Result 40001)"), std::string::npos)
      << columns.out;

  const json after = askJson({"status"});
  EXPECT_EQ(after.at("kicks").at("pending"), 1);
  EXPECT_TRUE(after.at("kicks").at("pending_since").is_string());
  const nas::testing::CapturedRun statusColumns = ask({"status"});
  EXPECT_NE(statusColumns.out.find("pending kicks   1 (the oldest since "), std::string::npos)
      << statusColumns.out;
  // The command takes no arguments. 64 is the status for wrong usage in sysexits.h, apart from the
  // statuses for a missing or a busy agent.
  EXPECT_EQ(ask({"kicks", "extra"}).status, 64);
}

}  // namespace

// An operator who is not root needs the socket's group: outside it, the
// tool says the permission was denied and names the group to join; in it,
// the agent answers. The tool runs from a copy in the test's directory, so
// that the unprivileged user can reach it wherever the build tree lies.
TEST_F(ControlSocketTest, AUserOutsideTheSocketsGroupIsToldWhichGroupToJoin) {
  // Only root may switch to another user, so elsewhere the test is skipped and does not fail.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  // Lets others enter the directory, so the other user reaches both the copied tool and the
  // socket. The denial then comes from the socket's own mode and not from the path to it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string tool = dir_.file("nas-agentctl");
  std::filesystem::copy_file(NAS_AGENTCTL_BINARY, tool);
  startAndWaitConnected(environment());
  struct stat made {};
  ASSERT_EQ(lstat(socket_.c_str(), &made), 0);
  // The group is read from the socket the agent made, so the test holds for whatever group the
  // agent runs under.
  const std::string group = std::to_string(made.st_gid);
  // Runs the tool under an unprivileged user and group id. The argument is the setpriv option for
  // the supplementary groups, so the two runs differ in nothing but their membership.
  const auto asNobody = [&](const std::string& groups) {
    return nas::testing::runToEnd(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", groups, tool, "status"},
        {{"NAS_CONTROL_SOCKET", socket_}, {"PATH", "/usr/bin:/bin"}}, 20s);
  };

  const nas::testing::CapturedRun outside = asNobody("--clear-groups");
  EXPECT_EQ(outside.status, 2);
  EXPECT_TRUE(outside.out.empty());
  // Group 0 is expected by its name, any other one by its number.
  const std::string groupName = made.st_gid == 0 ? "root" : group;
  EXPECT_NE(outside.err.find("nas-agentctl: permission denied: " + socket_ +
                             " (from NAS_CONTROL_SOCKET) is open to root and the group " +
                             groupName + " only; join the group (usermod -a -G " + groupName +
                             " USER, then log in again)"),
            std::string::npos)
      << outside.err;

  // The primary group is still the unprivileged one. Membership through a supplementary group,
  // which is what usermod -a -G gives, has to be enough.
  const nas::testing::CapturedRun inside = asNobody("--groups=" + group);
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_NE(inside.out.find("version "), std::string::npos) << inside.out;
}
