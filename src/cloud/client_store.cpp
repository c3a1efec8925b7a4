#include "cloud/client_store.h"

#include "devices/device.h"
#include "platform/heap_settings.h"
#include "platform/log.h"

namespace nas {
namespace {

// Some 150 bytes a device: room for 200,000 ahead of use, taken as touched.
constexpr std::size_t kHeapReserveForAList = 32u << 20;

}  // namespace

std::size_t storeClientDevices(DeviceTable& table, const json::Value& macs, const std::string& name,
                               const std::string& password, const std::string& expiredAt,
                               const StoredMac& onStored) {
  // The name is left out of the line when it is the problem.
  if (name.size() > kMaxNameBytes) {
    plainErrorLine("client not stored: its name is " + std::to_string(name.size()) +
                   " bytes long (at most " + std::to_string(kMaxNameBytes) + ")");
    return 0;
  }
  if (password.size() > kMaxPasswordBytes) {
    plainErrorLine("client " + name + " not stored: its password is " +
                   std::to_string(password.size()) + " bytes long (at most " +
                   std::to_string(kMaxPasswordBytes) + ")");
    return 0;
  }
  std::size_t listed = 0;
  macs.forEach([&](const json::Value&) { ++listed; });
  if (listed > kMaxMacsPerClient) {
    plainErrorLine("client " + name + " not stored: it lists " + std::to_string(listed) +
                   " MACs (at most " + std::to_string(kMaxMacsPerClient) + ")");
    return 0;
  }
  std::size_t stored = 0;
  macs.forEach([&](const json::Value& macValue) {
    Device device;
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
    device.Name = name;
    device.Password = password;
    device.ExpiredAt = expiredAt;
    DeviceTable::Transaction::StoreResult result = DeviceTable::Transaction::StoreResult::kStored;
    table.update("client store", [&](DeviceTable::Transaction& tx) {
      result = tx.storeDevice(device.Mac, device);
      return true;
    });
    if (result == DeviceTable::Transaction::StoreResult::kStored) {
      ++stored;
      if (onStored) onStored(device.Mac);
    }
    if (result == DeviceTable::Transaction::StoreResult::kBadExpiry)
      plainErrorLine("device " + device.Mac + " of " + name +
                     " not stored: its expiry cannot be read as a time in Asia/Shanghai");
  });
  return stored;
}

std::size_t storeClientList(DeviceTable& table, const json::Value& clients,
                            const StoredMac& onStored) {
  // A record per device, each a small allocation of its own, in fresh memory.
  const HeapReserve reserve(kHeapReserveForAList);
  std::size_t stored = 0;
  clients.forEach([&](const json::Value& client) {
    if (client.kind() != json::Kind::kObject) return;
    stored += storeClientDevices(table, client.get("mac"), client.get("name").text(),
                                 client.get("password").text(), client.get("expired_at").text(),
                                 onStored);
  });
  return stored;
}

}  // namespace nas
