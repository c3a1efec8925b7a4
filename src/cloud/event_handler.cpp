#include "cloud/event_handler.h"

#include <vector>

#include "cloud/client_list_sync.h"
#include "platform/json.h"
#include "platform/log.h"
#include "router/router_devices.h"

namespace nas {

std::string maskedPayloadText(std::string_view payload) {
  json::Value root = json::Value::parse(payload);
  if (root.kind() != json::Kind::kObject) return root.text();
  std::string_view raw = root.raw();
  std::string masked;
  std::size_t copiedUpTo = 0;
  root.forEachMember([&](std::string_view rawKey, const json::Value& value) {
    if (json::unescape(rawKey) != "password") return;
    std::size_t start = static_cast<std::size_t>(value.raw().data() - raw.data());
    masked.append(raw.substr(copiedUpTo, start - copiedUpTo));
    masked.append(kPasswordMask);
    copiedUpTo = start + value.raw().size();
  });
  masked.append(raw.substr(copiedUpTo));
  return masked;
}

void messagePubHandler(Agent& agent, std::string_view payload) {
  logEntry({"[mqtt][200]received msg: ", maskedPayloadText(payload)});

  std::string name = json::get(payload, "name").text();
  json::Value macs = json::get(payload, "mac");
  std::vector<std::string> listed;
  macs.forEach([&](const json::Value& mac) { listed.push_back(mac.text()); });

  agent.table.update([&](DeviceTable::Transaction& tx) {
    std::vector<std::string> removed;
    tx.visitByName(name, [&](std::string_view visited, const DeviceView&) {
      for (const std::string& mac : listed)
        if (mac == visited) return;
      const std::string& key = removed.emplace_back(visited);
      logEntry("[local][200]Kick User: " + name + ", Mac: " + key + "\n");
      kickMac(agent.router, key);
    });
    for (const std::string& key : removed)
      if (!tx.remove(key)) return false;  // rolls back every delete of this message
    return true;
  });

  json::Value expiredAt = json::get(payload, "expired_at");
  if (!expiredAt.present()) return;
  storeClientDevices(agent.table, macs, name, json::get(payload, "password").text(),
                     expiredAt.text());
}

}  // namespace nas
