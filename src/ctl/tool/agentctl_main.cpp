// nas-agentctl: asks the running agent, over its control socket, what it
// knows (status, devices) and shows it as columns or as the agent's JSON.
//
// Exit statuses: 0 done; 1 a named device is not in the table; 2 no agent
// reachable (where it looked is said); 3 no answer within the time limit;
// 4 the agent refused the request; 64 wrong usage. A socket that refuses
// this user is status 2 too, with the group to join.
#include <grp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/control_socket_path.h"
#include "ctl/tool/answer_tables.h"
#include "ctl/tool/control_client.h"
#include "platform/environment.h"
#include "platform/json/json.h"
#include "platform/json/json_writer.h"

namespace {

// The values are what callers and scripts test for. kUnreachable also covers a socket that denies
// permission, and kNoAnswer also covers a held table, a busy agent and an answer that is no JSON
// object.
enum Exit : int {
  kDone = 0,
  kNoSuchDevice = 1,
  kUnreachable = 2,
  kNoAnswer = 3,
  kRefused = 4,
  kUsage = 64,
};

// The usage text spells this limit out as "5 s", so the two must change together.
constexpr auto kTimeLimit = std::chrono::seconds(5);

constexpr const char* kUsageText =
    "Usage: nas-agentctl [--json] status\n"
    "       nas-agentctl [--json] devices [MAC|NAME ...]\n"
    "       nas-agentctl [--json] kicks\n"
    "       nas-agentctl --help | --version\n"
    "\n"
    "Asks the running nas-agent what it knows, over its control socket:\n"
    "NAS_CONTROL_SOCKET, else control.sock in RUNTIME_DIRECTORY, else\n"
    "/run/nas-agent/control.sock.\n"
    "\n"
    "  status   the agent's state: devices, last sync and check, broker,\n"
    "           router session, events, kicks and pending kicks, who holds\n"
    "           the device table\n"
    "  devices  every device (or those with the MACs or client names given):\n"
    "           MAC, name, online, auth, IP, expiry and seconds left\n"
    "  kicks    the pending kicks, oldest first: MAC, client, since, tries,\n"
    "           and why the kick has not taken yet\n"
    "  --json   the agent's answer as it came, one JSON object (C1 control\n"
    "           characters written as \\u escapes)\n"
    "\n"
    "Exit status: 0 done, 1 a named device is not known, 2 no agent reachable\n"
    "(also when the socket refuses this user: it names the group to join),\n"
    "3 no answer within 5 s, 4 the agent refused the request, 64 wrong usage.\n";

// Wrong usage prints to stderr and gives 64, while --help prints the same text to stdout and gives
// 0.
int usage() {
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// The socket's path and what made it the one looked at.
std::pair<std::string, std::string> socketToAsk() {
  // Read only to say where the path came from; controlSocketPath makes the choice itself. A
  // variable that is set but empty is not named as the source.
  const std::optional<std::string> named = nas::environmentVariable("NAS_CONTROL_SOCKET");
  if (std::optional<std::string> path = nas::controlSocketPath(nas::environmentVariable))
    return {*path, named && !named->empty() ? "NAS_CONTROL_SOCKET" : "RUNTIME_DIRECTORY"};
  return {nas::kUnitControlSocket, "the unit's runtime directory"};
}

// The group that may use the socket at `path` (or, when the socket cannot
// be looked at, the directory that hides it), by name where it has one.
std::string groupAllowedAt(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    // Keeps the slash: "/run/nas-agent/control.sock" gives "/run/nas-agent/". For a path without a
    // slash, rfind gives npos, npos + 1 wraps to 0 and the directory comes out empty, which leads
    // to the fixed name below.
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    if (directory.empty() || stat(directory.c_str(), &info) != 0) return "nas-agent";
  }
  // A group id without an entry in the group database gives null here, and the number is shown
  // instead.
  if (const group* named = getgrgid(info.st_gid)) return named->gr_name;
  return std::to_string(info.st_gid);
}

void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  bool asJson = false;
  std::vector<std::string> words;
  // Options may stand anywhere among the words, and --help or --version ends the run as soon as it
  // is met. An unknown option is kept as a word: it fails below as a command, but after "devices"
  // it is sent as a name to look for.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      asJson = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsageText, stdout);
      return kDone;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("nas-agentctl " NAS_AGENT_VERSION);
      return kDone;
    } else {
      words.emplace_back(argv[i]);
    }
  }
  if (words.empty()) return usage();
  const std::string command = words.front();
  nas::json::ObjectWriter request;
  request.text("request", command);
  if (command == "devices") {
    // Builds the list as JSON text, each word quoted and escaped: the words a1 and bob become
    // ["a1","bob"].
    std::string match = "[";
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (i > 1) match += ',';
      nas::json::appendQuoted(match, words[i]);
    }
    match += ']';
    // Without names the member is left out altogether, which asks for every device.
    if (words.size() > 1) request.rawJson("match", match);
  } else if ((command != "status" && command != "kicks") || words.size() > 1) {
    return usage();
  }

  // The arguments have been checked by now, so wrong usage never reaches the agent.
  const auto [path, source] = socketToAsk();
  const nas::ControlExchange exchange = nas::askAgent(path, request.finish(), kTimeLimit);
  if (exchange.outcome == nas::ControlExchange::Outcome::kUnreachable) {
    std::fprintf(stderr, "nas-agentctl: no agent reachable: looked at %s (from %s): %s\n",
                 path.c_str(), source.c_str(), exchange.error.c_str());
    return kUnreachable;
  }
  // The group is looked up only in this case, to tell the user which one to join.
  if (exchange.outcome == nas::ControlExchange::Outcome::kNoPermission) {
    const std::string group = groupAllowedAt(path);
    std::fprintf(stderr,
                 "nas-agentctl: permission denied: %s (from %s) is open to root and the group "
                 "%s only; join the group (usermod -a -G %s USER, then log in again)\n",
                 path.c_str(), source.c_str(), group.c_str(), group.c_str());
    return kUnreachable;
  }
  if (exchange.outcome == nas::ControlExchange::Outcome::kNoAnswerInTime) {
    std::fprintf(stderr, "nas-agentctl: %s\n", exchange.error.c_str());
    return kNoAnswer;
  }
  const nas::json::Value answer = nas::json::Value::parse(exchange.answer);
  if (answer.kind() != nas::json::Kind::kObject) {
    std::fprintf(stderr, "nas-agentctl: the answer from %s is no JSON object\n", path.c_str());
    return kNoAnswer;
  }
  // A held table is told by "error" and a "table" object together, since a good status answer has
  // a "table" as well. This test must come before the plain error test below, which would report a
  // refusal (4) and not a missing answer (3).
  if (nas::json::Value table = answer.get("table");
      answer.get("error").present() && table.kind() == nas::json::Kind::kObject) {
    std::fprintf(stderr,
                 "nas-agentctl: no answer: the device table is held by %s since %s (%s ms)\n",
                 table.get("held_by").text().c_str(), table.get("since").text().c_str(),
                 table.get("held_ms").text().c_str());
    return kNoAnswer;
  }
  // Also before the error test, so that a busy agent gives 3 even if its answer carries an error
  // text.
  if (answer.get("busy").kind() == nas::json::Kind::kTrue) {
    std::fprintf(stderr,
                 "nas-agentctl: no answer: the agent at %s is busy with other clients; try "
                 "again\n",
                 path.c_str());
    return kNoAnswer;
  }
  if (nas::json::Value error = answer.get("error"); error.present()) {
    std::fprintf(stderr, "nas-agentctl: the agent refused the request: %s\n", error.text().c_str());
    return kRefused;
  }
  // Reached only with a usable answer: failures go to stderr as plain text with --json too, and
  // stdout stays empty then.
  if (asJson)
    writeOut(nas::terminalSafeJson(exchange.answer) + "\n");
  else
    writeOut(command == "status"  ? nas::statusTable(exchange.answer)
             : command == "kicks" ? nas::kicksTable(exchange.answer)
                                  : nas::devicesTable(exchange.answer));
  // Names the agent did not find are reported after the devices it did find have been written; a
  // single one is enough to turn the exit status into 1.
  int status = kDone;
  answer.get("unmatched").forEach([&](const nas::json::Value& pick) {
    std::fprintf(stderr, "nas-agentctl: no such device: %s\n", pick.text().c_str());
    status = kNoSuchDevice;
  });
  return status;
}
