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

// A stored record read where it lies: what the table's visits hand to their
// visitor, so that a scan copies nothing. The views point into the table and
// hold only during the visit of that record, and only until the visitor
// stores or removes something; toDevice() makes the copy to keep or change.
struct DeviceView {
  bool Auth = false;
  bool Online = false;
  std::string_view Name{};
  std::string_view IP{};
  std::string_view Mac{};
  std::string_view Password{};
  std::string_view ExpiredAt{};

  Device toDevice() const {
    return {Auth,
            Online,
            std::string(Name),
            std::string(IP),
            std::string(Mac),
            std::string(Password),
            std::string(ExpiredAt)};
  }
};

// {"Auth":false,"Online":false,"Name":"...","IP":"...","Mac":"...","Password":"...","ExpiredAt":"..."}
std::string toStoredJson(const Device& device);

// Reads a stored text back: members match fields by name, exactly or else
// regardless of letter case; other members are ignored.
Device fromStoredJson(std::string_view json);

}  // namespace nas
