// The device record: one device MAC that the cloud service authorises, and
// what the agent last learnt of it from the router.
//
// A plain value; its stored form is the compact JSON of its fields in this
// order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// {"Auth":false,"Online":false,"Name":"...","IP":"...","Mac":"...","Password":"...","ExpiredAt":"..."}
std::string toStoredJson(const Device& device);

// Reads a stored text back: members match fields by name, exactly or else
// regardless of letter case; other members are ignored.
Device fromStoredJson(std::string_view json);

}  // namespace nas
