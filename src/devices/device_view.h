// A stored device record read in place, as the table's visits hand it over.
//
// A view belongs to the visit that received it; see below for how long it
// holds.
#pragma once

#include <string>
#include <string_view>

#include "devices/device.h"

namespace nas {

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

}  // namespace nas
