/*
 * Fetches the router's online and authenticated lists and marks the matching devices in the table.
 * The ask functions only make the call; the mark functions take its answer, report a refusal, and
 * store the rows one by one, so the table isn't held while the router is answering. A MAC without
 * a record can be collected for the caller as the rows go by.
 */
#include "router/router_devices.h"

#include "devices/store_again.h"
#include "platform/json/json.h"
#include "platform/log.h"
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

CallAnswer askRouterOnlineDevices(RouterSession& session) {
  return callRouter(session, "show", "monitor_lanip", onlineDevicesParam());
}

// When the call did not succeed the table is left as it was: nobody is marked offline here.
void markRouterOnlineDevices(const CallAnswer& answer, DeviceTable& table) {
  reportRefusedList(answer, "monitor_lanip", "show");
  if (answer.status != CallAnswer::Status::kSuccess) return;
  std::string macScratch;
  std::string ipScratch;
  forEachRow(answer, [&](const json::Value& row) {
    // The view may point into the scratch string, which the next row reuses, so it is good for
    // this row only.
    const std::string_view mac = row.get("mac").textView(&macScratch);
    const std::string_view ip = row.get("ip_addr").textView(&ipScratch);
    table.update("check: router online list", [&](DeviceTable::Transaction& tx) {
      storeAgain(tx, mac, {.online = true, .ip = ip});
      return true;
    });
  });
}

CallAnswer askRouterAuthUsers(RouterSession& session, std::string bodyBuffer) {
  return callRouter(session, "show", "ppp_online", authUsersParam(""), std::move(bodyBuffer));
}

void syncRouterAuthUsers(RouterSession& session, DeviceTable& table, std::string bodyBuffer) {
  markRouterAuthUsers(askRouterAuthUsers(session, std::move(bodyBuffer)), table);
}

// `withoutRecord` may be null and is added to, not cleared first. True with nothing added means
// the list was had; false means there was none, so the caller must not take it for an empty one.
bool markRouterAuthUsers(const CallAnswer& answer, DeviceTable& table,
                         std::vector<std::string>* withoutRecord) {
  reportRefusedList(answer, "ppp_online", "show");
  if (answer.status != CallAnswer::Status::kSuccess) return false;
  std::string macScratch;
  forEachRow(answer, [&](const json::Value& row) {
    const std::string_view mac = row.get("mac").textView(&macScratch);
    table.update("check: router authenticated list", [&](DeviceTable::Transaction& tx) {
      // storeAgain() runs first whatever the caller asked for, so the device is marked even when
      // nothing is collected. Rows without a MAC are left out, and a MAC listed twice is added
      // twice.
      if (!storeAgain(tx, mac, {.auth = true}) && withoutRecord && !mac.empty())
        withoutRecord->emplace_back(mac);
      return true;
    });
  });
  return true;
}

}  // namespace nas
