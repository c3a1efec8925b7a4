// nas-sim: runs a fake site (cloud service, router, portal) on loopback for
// trying the agent by hand, and prints the environment that points an agent
// at it. Runs until SIGINT or SIGTERM.
//
//   nas-sim [--cloud-port N] [--router-port N] [--portal-port N]
//           [--broker-port N] [--dir DIR] [--clients N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "sim/site.h"

namespace {

[[noreturn]] void usage() {
  std::cerr << "usage: nas-sim [--cloud-port N] [--router-port N] [--portal-port N]"
               " [--broker-port N] [--dir DIR] [--clients N]\n";
  std::exit(2);
}

int number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1000000) usage();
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

char hexDigit(int value) { return "0123456789abcdef"[value & 0xf]; }

std::string demoMac(int client, int device) {
  std::string mac = "02:5a:";
  for (int byte : {client >> 16, client >> 8, client, device}) {
    mac += hexDigit(byte >> 4);
    mac += hexDigit(byte);
    mac += ':';
  }
  mac.pop_back();
  return mac;
}

std::string demoIp(int index) {
  return "10.20." + std::to_string(index / 250) + "." + std::to_string(2 + index % 250);
}

void populate(sim::Site& site, int clientCount) {
  std::vector<sim::CloudClient> clients;
  std::vector<sim::LanDevice> online;
  int deviceIndex = 0;
  for (int i = 1; i <= clientCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "guest%04d", i);
    sim::CloudClient client{
        name, std::string("pw-") + name, sim::expiryText(std::chrono::hours(24 * 30)), {}};
    // Every third client has a second device.
    for (int device = 0; device < (i % 3 == 0 ? 2 : 1); ++device) {
      client.macs.push_back(demoMac(i, device));
      // Most devices are online; a few are not, to show the difference.
      if (i % 5 != 4) online.push_back({client.macs.back(), demoIp(deviceIndex++), ""});
    }
    site.portal().addAccount(client.name, client.password);
    clients.push_back(std::move(client));
  }
  // Devices on the LAN that the cloud service does not know.
  online.push_back({"02:5a:ff:ff:ff:01", demoIp(deviceIndex++), "printer"});
  online.push_back({"02:5a:ff:ff:ff:02", std::nullopt, "tv"});
  if (!clients.empty()) {
    // The first client is authenticated already.
    site.router().addSession({0, clients[0].macs[0], clients[0].name, online[0].ip.value_or("")});
  }
  site.router().setOnlineDevices(std::move(online));
  site.cloud().setClients(std::move(clients));
}

}  // namespace

int main(int argc, char** argv) {
  sim::SiteOptions options;
  std::optional<int> brokerPort;
  int clientCount = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (flag == "--cloud-port") {
      options.cloudPort = number(value);
    } else if (flag == "--router-port") {
      options.routerPort = number(value);
    } else if (flag == "--portal-port") {
      options.portalPort = number(value);
    } else if (flag == "--broker-port") {
      brokerPort = number(value);
    } else if (flag == "--dir") {
      options.directory = value;
    } else if (flag == "--clients") {
      clientCount = number(value);
    } else {
      usage();
    }
  }

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::Site site(options);
    populate(site, clientCount);
    // These are the demo site's own made-up credentials, printed so that an
    // agent can be pointed at it.
    for (const auto& [name, value] : site.agentEnvironment(brokerPort)) {
      std::cout << "export " << name << "=" << quoted(value) << "\n";
    }
    std::cout.flush();
    std::cerr << "nas-sim: cloud " << site.cloud().baseUrl() << ", router "
              << site.router().baseUrl() << ", portal " << site.portal().baseUrl()
              << "; stop with Ctrl-C\n";
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& error) {
    std::cerr << "nas-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
