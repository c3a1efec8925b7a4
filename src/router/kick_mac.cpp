#include "router/kick_mac.h"

#include <cstdint>

#include "core/orderly_stop.h"
#include "platform/json/json.h"
#include "platform/log.h"
#include "router/mac_address.h"
#include "router/router_call.h"

namespace nas {

void kickMac(RouterSession& session, const std::string& mac) {
  // An orderly stop lets a kick under way finish, and starts none.
  const KickUnderWay underWay;
  if (!underWay.allowed()) return;
  if (!isWholeMacAddress(mac)) {
    plainErrorLine("kick for MAC \"" + mac + "\" not searched: not a whole MAC address");
    return;
  }
  // A failed search would leave the device's sessions in place while its
  // record goes, so nothing would ever try again: it gets one more try. A
  // key that kept expiring through four fresh logins is not worth four more.
  CallAnswer search;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    search = callRouter(session, "show", "ppp_online", authUsersParam(mac));
    if (search.status == CallAnswer::Status::kSuccess) break;
    const bool again = attempt == 1 && search.status != CallAnswer::Status::kKeptExpiring;
    plainErrorLine("session search for MAC " + mac + " failed (" + callFailure(search) + ")" +
                   (again ? ", trying once more" : ""));
    if (!again) break;
  }
  if (search.status != CallAnswer::Status::kSuccess) {
    session.stats.kicksFailed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  json::get(search.body, "Data.data").forEach([&](const json::Value& row) {
    std::int64_t id = row.get("id").integer();
    if (session.config.dry_run) {
      plainErrorLine("dry run: would kick session " + std::to_string(id) + " for MAC " + mac);
      session.stats.dryRunKicks.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
      CallAnswer kick = callRouter(session, "kick", "ppp_online", kickParam(id));
      if (kick.status == CallAnswer::Status::kSuccess) {
        session.stats.kicksDone.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      plainErrorLine("kick of session " + std::to_string(id) + " for MAC " + mac + " failed (" +
                     callFailure(kick) + ")" + (attempt == 1 ? ", trying once more" : ""));
    }
    session.stats.kicksFailed.fetch_add(1, std::memory_order_relaxed);
  });
}

}  // namespace nas
