// The device record: one device MAC that the cloud service authorises, and
// what the agent last learnt of it from the router.
//
// A plain value (its stored form: stored_device.h; a stored record read in
// place: device_view.h).
#pragma once

#include <string>

namespace nas {

struct Device {
  bool Auth = false;        // on the router's authenticated list, or authenticated by the agent
  bool Online = false;      // on the router's online list at the last check
  std::string Name{};       // user name of the client
  std::string IP{};         // last IP the router reported; empty until seen online
  std::string Mac{};        // identical to the record's key
  std::string Password{};   // the client's portal password
  std::string ExpiredAt{};  // the client's expiry, "YYYY-MM-DD HH:MM:SS" in Asia/Shanghai

  bool operator==(const Device&) const = default;
};

}  // namespace nas
