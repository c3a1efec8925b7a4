// For the tests of the operator's answers (status, devices, metrics): an
// Agent's devices stored as the sync stores them, and instants as the
// answers and the stored records write them.
//
// Header-only; used by one test thread at a time.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "agent.h"
#include "ctl/wall_time_text.h"

namespace nas::testing {

inline std::string expiryText(std::chrono::system_clock::time_point when) {
  cctz::time_zone shanghai;
  cctz::load_time_zone("Asia/Shanghai", &shanghai);
  return cctz::format("%Y-%m-%d %H:%M:%S", when, shanghai);
}

inline std::int64_t unixSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Stores a device of `name` at `mac` expiring at `expires`.
inline void storeDevice(Agent& agent, const std::string& mac, const std::string& name, bool online,
                        bool auth, const std::string& ip,
                        std::chrono::system_clock::time_point expires) {
  agent.table.update([&](DeviceTable::Transaction& tx) {
    Device device{.Auth = auth,
                  .Online = online,
                  .Name = name,
                  .IP = ip,
                  .Mac = mac,
                  .Password = "pw-" + name,
                  .ExpiredAt = expiryText(expires)};
    return tx.storeDevice(mac, device) == DeviceTable::Transaction::StoreResult::kStored;
  });
}

}  // namespace nas::testing
