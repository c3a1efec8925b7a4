// nas-sim: runs a fake site (cloud service, router, portal) on loopback for
// trying the agent by hand, prints the environment that points an agent at
// it, and serves a status page of the site. With --lively the site lives on
// its own: devices come and go, and clients drop and add devices through
// change events published to the broker. Runs until SIGINT or SIGTERM.
//
//   nas-sim [--cloud-port N] [--router-port N] [--portal-port N]
//           [--broker-port N] [--status-port N] [--dir DIR] [--clients N]
//           [--env-file FILE] [--lively] [--seed N] [--portal-delay-ms N]
//           [--router-delay-ms N]
//   nas-sim --chaos SEED [--minutes N] [nas-chaos's other options]
//   nas-sim --check JOURNAL
//
// --chaos runs the site under a seeded schedule of faults with the agent
// against it: nas-chaos, built beside this program, does it, since it owns
// the broker it restarts and the agent whose end and memory it watches.
// --check judges a chaos run's journal (status 1 on any violation).
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/chaos_check.h"
#include "sim/demo_life.h"
#include "sim/site.h"
#include "sim/status_page.h"

namespace {

constexpr const char* kUsageText =
    "usage: nas-sim [--cloud-port N] [--router-port N] [--portal-port N]"
    " [--broker-port N] [--status-port N] [--dir DIR] [--clients N]"
    " [--env-file FILE] [--lively] [--seed N] [--portal-delay-ms N]"
    " [--router-delay-ms N]\n"
    "       nas-sim --chaos SEED [--minutes N] [--journal FILE] [--reconcile MODE]"
    " [--clients N] [--rss-bound-kib N] [--faults NAME,NAME...]\n"
    "       nas-sim --check JOURNAL\n"
    "  --lively needs --broker-port: events are published to that broker\n"
    "  --chaos runs the agent against the site under the seed's faults and checks the run\n";

// Wrong usage: the text on standard error, status 2.
[[noreturn]] void usage() {
  std::cerr << kUsageText;
  std::exit(2);
}

int number(const char* text, long highest = 1000000) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > highest) usage();
  return static_cast<int>(value);
}

// Single-quoted for a POSIX shell.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// "NAME=VALUE" lines, written whole under a temporary name and renamed, so
// that a reader waiting for the file never sees half of it.
bool writeEnvFile(const std::string& path, const std::map<std::string, std::string>& env) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial);
    for (const auto& [name, value] : env) out << name << "=" << value << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

void narrate(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One write, so that lines of the site and of an agent sharing the
  // terminal do not mix.
  const std::string text = std::string(stamp) + " nas-sim: " + line + "\n";
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nothing to do about a closed terminal.
  }
}

// The chaos run, by nas-chaos from this program's own directory; returns
// only when that program cannot be started.
int runChaos(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string directory = ".";
  if (length > 0) {
    directory.assign(self, static_cast<std::size_t>(length));
    directory.erase(directory.find_last_of('/'));
  }
  const std::string program = directory + "/nas-chaos";
  std::vector<char*> arguments{const_cast<char*>(program.c_str()), const_cast<char*>("--seed")};
  for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  execv(program.c_str(), arguments.data());
  std::cerr << "nas-sim: cannot run " << program << ": " << std::strerror(errno) << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--chaos") == 0) {
    if (argc < 3) usage();
    return runChaos(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--check") == 0) {
    if (argc != 3) usage();
    return sim::checkChaosJournalFile(argv[2], "nas-sim");
  }
  sim::SiteOptions options;
  std::optional<int> brokerPort;
  int statusPort = 0;
  int clientCount = 4;
  bool lively = false;
  std::uint32_t seed = static_cast<std::uint32_t>(std::time(nullptr));
  std::string envFile;
  int portalDelayMs = 0;
  int routerDelayMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      std::cout << kUsageText;
      return 0;
    }
    if (flag == "--lively") {
      lively = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (flag == "--cloud-port") {
      options.cloudPort = number(value, 65535);
    } else if (flag == "--router-port") {
      options.routerPort = number(value, 65535);
    } else if (flag == "--portal-port") {
      options.portalPort = number(value, 65535);
    } else if (flag == "--broker-port") {
      brokerPort = number(value, 65535);
    } else if (flag == "--status-port") {
      statusPort = number(value, 65535);
    } else if (flag == "--dir") {
      options.directory = value;
    } else if (flag == "--clients") {
      clientCount = number(value);
    } else if (flag == "--env-file") {
      envFile = value;
    } else if (flag == "--portal-delay-ms") {
      portalDelayMs = number(value, 600000);
    } else if (flag == "--router-delay-ms") {
      routerDelayMs = number(value, 600000);
    } else if (flag == "--seed") {
      seed = static_cast<std::uint32_t>(number(value, 0x7fffffff));
    } else {
      usage();
    }
  }
  if (lively && !brokerPort) usage();

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::Site site(options);
    // As a real cloud service does, so that the agent's clock-skew watch
    // has something to measure.
    site.cloud().setDateOffset(std::chrono::seconds(0));
    // A real portal is an internet round trip away.
    if (portalDelayMs > 0) site.portal().setDelay(std::chrono::milliseconds(portalDelayMs));
    // A router's web API answers each call after some milliseconds of its own.
    if (routerDelayMs > 0) site.router().setDelay("*", std::chrono::milliseconds(routerDelayMs));
    sim::DemoLifeOptions lifeOptions;
    lifeOptions.seed = seed;
    sim::DemoLife life(
        site, lifeOptions,
        brokerPort ? sim::mosquittoPublisher(*brokerPort) : sim::DemoLife::Publisher{}, narrate);
    life.populate(clientCount);
    sim::StatusPage page(site, life, statusPort);

    // These are the demo site's own made-up credentials, printed so that an
    // agent can be pointed at it.
    const auto env = site.agentEnvironment(brokerPort);
    for (const auto& [name, value] : env) {
      std::cout << "export " << name << "=" << quoted(value) << "\n";
    }
    std::cout.flush();
    if (!envFile.empty() && !writeEnvFile(envFile, env)) {
      std::cerr << "nas-sim: cannot write " << envFile << "\n";
      return 1;
    }
    narrate("cloud " + site.cloud().baseUrl() + ", router " + site.router().baseUrl() +
            ", portal " + site.portal().baseUrl() + ", status page " + page.url() +
            (lively ? "; a change event every 20-40 s" : "") + "; stop with Ctrl-C");
    if (lively) life.start();
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& error) {
    std::cerr << "nas-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
