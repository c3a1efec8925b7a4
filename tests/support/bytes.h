// Wire bytes written as numbers: bytes({0x05, 0x01, 0x00}) for the codec
// tests (MQTT packets, SOCKS5 messages).
//
// Header-only; a pure function.
#pragma once

#include <initializer_list>
#include <string>

namespace nas::testing {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

}  // namespace nas::testing
