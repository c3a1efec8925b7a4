#include "cloud/event_handler.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud/client_store.h"
#include "cloud/payload_mask.h"
#include "platform/json/json.h"
#include "platform/log.h"
#include "router/kick_run.h"

namespace nas {
namespace {

// Lets the set of listed MACs be searched with the table's key views.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

void messagePubHandler(Agent& agent, std::string_view payload) {
  logEntry({"[mqtt][200]received msg: ", maskedPayloadText(payload)});
  // An event names the client whose records it replaces: without a name it
  // would select the records stored without one, and kick them. The name is
  // looked up as every member of an event is (what stands before the first
  // bracket is passed over), so an event the agent read before still reads.
  if (const json::Value name = json::get(payload, "name");
      name.kind() != json::Kind::kString || name.text().empty()) {
    plainErrorLine(
        "event not applied: it is no JSON object with a name (a non-empty text); nothing kicked "
        "or stored");
    return;
  }

  std::string name = json::get(payload, "name").text();
  json::Value macs = json::get(payload, "mac");
  // Counted before anything is built for them: an event near the packet cap
  // lists millions, each costing several times its bytes in the set.
  std::size_t listedCount = 0;
  macs.forEach([&](const json::Value&) { ++listedCount; });
  if (listedCount > kMaxMacsPerClient) {
    plainErrorLine("event for client " + name.substr(0, kMaxNameBytes) + " not applied: it lists " +
                   std::to_string(listedCount) + " MACs (at most " +
                   std::to_string(kMaxMacsPerClient) + ")");
    return;
  }
  // A set, since every stored device of the client is looked up in it while
  // the table is held, and a client may list a great many MACs.
  std::unordered_set<std::string, TextHash, std::equal_to<>> listed;
  macs.forEach([&](const json::Value& mac) { listed.insert(mac.text()); });

  // The table is held only to find and remove the dropped devices; their
  // kicks are made afterwards, so that checks, syncs and queries go on
  // meanwhile. The handler (and so the acknowledgement) waits for them.
  std::vector<PendingKicks::Kick> dropped;
  const auto client = std::make_shared<const std::string>(name);
  agent.table.update("event: removal", [&](DeviceTable::Transaction& tx) {
    // This event is the client's newest word: a sync whose request went
    // out before it leaves the client's records as this event leaves them.
    tx.noteNewerWord(name);
    dropped.clear();
    tx.visitByName(name, [&](std::string_view visited, const DeviceView&) {
      if (listed.find(visited) == listed.end()) dropped.push_back({std::string(visited), client});
    });
    for (const PendingKicks::Kick& kick : dropped)
      if (!tx.remove(kick.mac)) return false;  // rolls back every delete of this message
    return true;
  });
  // A sync whose list no longer had some of the client's devices, or their
  // expiry, may have removed their records before this event came (the
  // catch-up sync after a reconnection runs ahead of the messages the broker
  // kept meanwhile): the devices this event drops lose their sessions all
  // the same. In key order with the others, as if their records were there.
  if (std::vector<std::string> lost = agent.revoked.lostOfClient(name); !lost.empty()) {
    const std::size_t fromTable = dropped.size();
    for (std::string& mac : lost) {
      const bool alreadyDropped =
          std::any_of(dropped.begin(), dropped.begin() + static_cast<std::ptrdiff_t>(fromTable),
                      [&mac](const PendingKicks::Kick& kick) { return kick.mac == mac; });
      if (!alreadyDropped && listed.find(mac) == listed.end())
        dropped.push_back({std::move(mac), client});
    }
    std::sort(
        dropped.begin(), dropped.end(),
        [](const PendingKicks::Kick& a, const PendingKicks::Kick& b) { return a.mac < b.mac; });
  }
  runKicks(agent.router, agent.kicks, dropped, KickRunFor::kEvent);
  // A kick that did not take leaves a session of a MAC the agent lost.
  for (const PendingKicks::Kick& kick : dropped)
    agent.revoked.revoked(kick.mac, RevokedBy::kEvent, *kick.client);

  json::Value expiredAt = json::get(payload, "expired_at");
  if (!expiredAt.present()) return;
  storeClientDevices(agent.table, macs, name, json::get(payload, "password").text(),
                     expiredAt.text(), [&agent](std::string_view mac) {
                       agent.kicks.authorisedAgain(mac);
                       agent.revoked.authorisedAgain(mac);
                     });
}

}  // namespace nas
