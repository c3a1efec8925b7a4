#include "cloud/client_store.h"

#include "devices/device.h"
#include "platform/heap_settings.h"
#include "platform/log.h"

namespace nas {
namespace {

using StoreResult = DeviceTable::Transaction::StoreResult;

// Some 150 bytes a device: room for 200,000 ahead of use, taken as touched.
constexpr std::size_t kHeapReserveForAList = 32u << 20;

// Whether a client may be stored at all: its bounds (a plain line when not).
bool clientWithinBounds(const json::Value& macs, const std::string& name,
                        const std::string& password) {
  // The name is left out of the line when it is the problem.
  if (name.size() > kMaxNameBytes) {
    plainErrorLine("client not stored: its name is " + std::to_string(name.size()) +
                   " bytes long (at most " + std::to_string(kMaxNameBytes) + ")");
    return false;
  }
  if (password.size() > kMaxPasswordBytes) {
    plainErrorLine("client " + name + " not stored: its password is " +
                   std::to_string(password.size()) + " bytes long (at most " +
                   std::to_string(kMaxPasswordBytes) + ")");
    return false;
  }
  std::size_t listed = 0;
  macs.forEach([&](const json::Value&) { ++listed; });
  if (listed > kMaxMacsPerClient) {
    plainErrorLine("client " + name + " not stored: it lists " + std::to_string(listed) +
                   " MACs (at most " + std::to_string(kMaxMacsPerClient) + ")");
    return false;
  }
  return true;
}

// Stores the client's devices through `store` (device) -> StoreResult, until
// one finds the table full; returns how many were stored and how many MACs
// were left out (that one and those after it).
template <typename Store>
std::pair<std::size_t, std::size_t> storeDevices(const json::Value& macs, const std::string& name,
                                                 const std::string& password,
                                                 const std::string& expiredAt, Store&& store) {
  std::size_t stored = 0;
  std::size_t leftOut = 0;
  Device device;
  device.Name = name;
  device.Password = password;
  device.ExpiredAt = expiredAt;
  macs.forEach([&](const json::Value& macValue) {
    if (leftOut > 0) {
      ++leftOut;
      return;
    }
    device.Mac = macValue.text();
    // An empty key would be searched for as an empty keyword, which the
    // router reads as every session.
    if (device.Mac.empty()) {
      plainErrorLine("device of " + name + " not stored: its MAC is empty");
      return;
    }
    if (device.Mac.size() > kMaxMacBytes) {
      plainErrorLine("device of " + name + " not stored: its MAC is " +
                     std::to_string(device.Mac.size()) + " bytes long (at most " +
                     std::to_string(kMaxMacBytes) + ")");
      return;
    }
    switch (store(device)) {
      case StoreResult::kStored:
        ++stored;
        break;
      case StoreResult::kBadExpiry:
        plainErrorLine("device " + device.Mac + " of " + name +
                       " not stored: its expiry cannot be read as a time in Asia/Shanghai");
        break;
      case StoreResult::kTableFull:
        leftOut = 1;
        break;
    }
  });
  return {stored, leftOut};
}

}  // namespace

std::size_t storeClientDevices(DeviceTable& table, const json::Value& macs, const std::string& name,
                               const std::string& password, const std::string& expiredAt,
                               const StoredMac& onStored) {
  if (!clientWithinBounds(macs, name, password)) return 0;
  const auto [stored, leftOut] =
      storeDevices(macs, name, password, expiredAt, [&](const Device& d) {
        StoreResult result = StoreResult::kStored;
        table.update("client store", [&](DeviceTable::Transaction& tx) {
          result = tx.storeDevice(d.Mac, d);
          return true;
        });
        if (result == StoreResult::kStored && onStored) onStored(d.Mac);
        return result;
      });
  if (leftOut > 0)
    plainErrorLine("device table full (NAS_MAX_DEVICES=" + std::to_string(table.recordLimit()) +
                   "): MACs of " + name + " left out: " + std::to_string(leftOut));
  return stored;
}

ListStored storeClientList(DeviceTable::Replacement& replacement, const json::Value& clients,
                           std::size_t bound) {
  // A record per device, each a small allocation of its own, in fresh memory.
  const HeapReserve reserve(kHeapReserveForAList);
  ListStored outcome;
  bool full = false;
  clients.forEach([&](const json::Value& client) {
    if (client.kind() != json::Kind::kObject) return;
    const json::Value macs = client.get("mac");
    if (full) {
      macs.forEach([&](const json::Value&) { ++outcome.leftOut; });
      return;
    }
    const std::string name = client.get("name").text();
    const std::string password = client.get("password").text();
    if (!clientWithinBounds(macs, name, password)) return;
    const auto [stored, leftOut] =
        storeDevices(macs, name, password, client.get("expired_at").text(),
                     [&](const Device& d) { return replacement.storeDevice(d.Mac, d); });
    outcome.devices += stored;
    outcome.leftOut += leftOut;
    full = leftOut > 0;
  });
  if (full)
    plainErrorLine("device table full (NAS_MAX_DEVICES=" + std::to_string(bound) +
                   "): MACs of the client list left out: " + std::to_string(outcome.leftOut));
  return outcome;
}

}  // namespace nas
