#include "router/router_devices.h"

#include "devices/store_again.h"
#include "platform/json/json.h"
#include "platform/log.h"
#include "router/mac_address.h"
#include "router/router_call.h"

namespace nas {
namespace {

// Visits the rows at Data.data of a successful answer.
template <typename VisitRow>
void forEachRow(const CallAnswer& answer, VisitRow&& visit) {
  json::get(answer.body, "Data.data").forEach(visit);
}

// A list the router refused leaves the check without it (nobody online, or
// nobody authenticated), so the refusal must show; transport failures and a
// session that kept expiring have their own lines already.
void reportRefusedList(const CallAnswer& answer, const char* funcName, const char* action) {
  if (answer.status != CallAnswer::Status::kRefused) return;
  plainErrorLine(std::string("router: ") + funcName + " " + action + " call refused (" +
                 (answer.resultPresent ? "Result " + std::to_string(answer.result)
                                       : std::string("no Result")) +
                 ")");
}

}  // namespace

void syncRouterOnlineDevices(RouterSession& session, DeviceTable& table) {
  markRouterOnlineDevices(askRouterOnlineDevices(session), table);
}

CallAnswer askRouterOnlineDevices(RouterSession& session) {
  return callRouter(session, "show", "monitor_lanip", onlineDevicesParam());
}

void markRouterOnlineDevices(const CallAnswer& answer, DeviceTable& table) {
  reportRefusedList(answer, "monitor_lanip", "show");
  if (answer.status != CallAnswer::Status::kSuccess) return;
  std::string macScratch;
  std::string ipScratch;
  forEachRow(answer, [&](const json::Value& row) {
    const std::string_view mac = row.get("mac").textView(&macScratch);
    const std::string_view ip = row.get("ip_addr").textView(&ipScratch);
    table.update("check: router online list", [&](DeviceTable::Transaction& tx) {
      storeAgain(tx, mac, {.online = true, .ip = ip});
      return true;
    });
  });
}

void syncRouterAuthUsers(RouterSession& session, DeviceTable& table, std::string bodyBuffer) {
  CallAnswer answer =
      callRouter(session, "show", "ppp_online", authUsersParam(""), std::move(bodyBuffer));
  reportRefusedList(answer, "ppp_online", "show");
  if (answer.status != CallAnswer::Status::kSuccess) return;
  std::string macScratch;
  forEachRow(answer, [&](const json::Value& row) {
    const std::string_view mac = row.get("mac").textView(&macScratch);
    table.update("check: router authenticated list", [&](DeviceTable::Transaction& tx) {
      storeAgain(tx, mac, {.auth = true});
      return true;
    });
  });
}

void kickMac(RouterSession& session, const std::string& mac) {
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
  forEachRow(search, [&](const json::Value& row) {
    std::int64_t id = row.get("id").integer();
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
