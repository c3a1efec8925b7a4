// The scenario's site contents at a given size: clients of two devices
// each, every device online, a tenth of them not yet authenticated.
//
// Free functions; populate() fills the site from the calling thread before
// the agent starts.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/site.h"

namespace bench {

inline std::string macFor(std::size_t i) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", static_cast<unsigned>(i >> 24 & 0xff),
                static_cast<unsigned>(i >> 16 & 0xff), static_cast<unsigned>(i >> 8 & 0xff),
                static_cast<unsigned>(i & 0xff));
  return mac;
}

inline std::string ipFor(std::size_t i) {
  return "10." + std::to_string(i >> 16 & 0xff) + "." + std::to_string(i >> 8 & 0xff) + "." +
         std::to_string(i & 0xff);
}

inline std::string clientName(std::size_t client) { return "client-" + std::to_string(client); }
inline std::string clientPassword(std::size_t client) {
  return "pw-" + std::to_string(client) + "-x7";
}

inline bool authenticatedAtStart(std::size_t device) { return device % 10 != 0; }

struct Population {
  std::size_t devices = 0;
  std::string expiredAt;
  std::vector<sim::AuthSession> sessions;  // the router's sessions before the check
};

inline Population populate(sim::Site& site, std::size_t devices) {
  Population population;
  population.devices = devices;
  population.expiredAt = sim::expiryText(std::chrono::hours(24 * 30));
  std::vector<sim::CloudClient> clients;
  for (std::size_t c = 0; c < devices / 2; ++c) {
    clients.push_back({clientName(c),
                       clientPassword(c),
                       population.expiredAt,
                       {macFor(2 * c), macFor(2 * c + 1)}});
  }
  std::vector<sim::LanDevice> lan;
  for (std::size_t i = 0; i < devices; ++i) {
    lan.push_back({macFor(i), ipFor(i), "device-" + std::to_string(i)});
    if (authenticatedAtStart(i))
      population.sessions.push_back({0, macFor(i), clientName(i / 2), ipFor(i)});
  }
  site.cloud().setClients(std::move(clients));
  site.cloud().setGzip(true);
  site.router().setOnlineDevices(std::move(lan));
  site.router().setSessions(population.sessions);
  return population;
}

}  // namespace bench
