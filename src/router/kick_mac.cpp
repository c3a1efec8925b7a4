#include "router/kick_mac.h"

#include <vector>

#include "core/orderly_stop.h"
#include "platform/log.h"
#include "router/mac_address.h"

namespace nas {
namespace {

constexpr std::int64_t kMostExactInteger = (std::int64_t{1} << 53) - 1;
// A row's member as a plain line shows it: its JSON, cut short.
constexpr std::size_t kMostShownBytes = 64;

std::string shown(const json::Value& value) {
  if (!value.present()) return "(none)";
  std::string_view raw = value.raw();
  if (raw.size() <= kMostShownBytes) return std::string(raw);
  return std::string(raw.substr(0, kMostShownBytes)) + "...";
}

// The search's rows that are kicked, in row order; the others reported.
std::vector<std::int64_t> sessionsToKick(const std::string& mac, const std::string& body) {
  std::vector<std::int64_t> ids;
  std::size_t rowLines = 0;
  std::size_t rowsLeftOut = 0;  // not kicked, beyond the lines' bound
  std::size_t beyondBound = 0;  // kickable, beyond the kicks' bound
  const std::optional<std::uint64_t> searched = macAddressBits(mac);
  auto report = [&](const std::string& line) {
    if (rowLines++ < kMostRowLinesPerSearch)
      plainErrorLine(line);
    else
      ++rowsLeftOut;
  };
  std::string scratch;
  json::get(body, "Data.data").forEach([&](const json::Value& row) {
    const json::Value rowMac = row.get("mac");
    const json::Value rowId = row.get("id");
    if (rowMac.kind() == json::Kind::kString) {
      const std::optional<std::uint64_t> listed = macAddressBits(rowMac.textView(&scratch));
      if (listed && searched && *listed != *searched) {
        report("session " + shown(rowId) + " not kicked: the search for MAC " + mac +
               " found it for another device, MAC " + rowMac.text());
        return;
      }
    }
    const std::optional<std::int64_t> id = sessionIdOf(rowId);
    if (!id) {
      report("session of MAC " + mac + " not kicked: its id " + shown(rowId) +
             " is not a whole number from 0 to " + std::to_string(kMostExactInteger));
      return;
    }
    if (ids.size() >= kMostSessionsKickedPerSearch) {
      ++beyondBound;
      return;
    }
    ids.push_back(*id);
  });
  if (rowsLeftOut > 0)
    plainErrorLine("search for MAC " + mac + ": " + std::to_string(rowsLeftOut) +
                   " more rows not kicked (another device's, or without a usable id)");
  if (beyondBound > 0)
    plainErrorLine("search for MAC " + mac + " found more than " +
                   std::to_string(kMostSessionsKickedPerSearch) + " sessions: the first " +
                   std::to_string(kMostSessionsKickedPerSearch) + " kicked, " +
                   std::to_string(beyondBound) + " more not kicked");
  return ids;
}

}  // namespace

std::optional<std::int64_t> sessionIdOf(const json::Value& id) {
  if (id.kind() != json::Kind::kNumber) return std::nullopt;
  std::string scratch;
  const std::string_view digits = id.textView(&scratch);
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > kMostExactInteger) return std::nullopt;
  return value;
}

CallAnswer kickSession(RouterSession& session, std::int64_t sessionId) {
  return callRouter(session, "kick", "ppp_online", kickParam(sessionId));
}

KickResult kickMac(RouterSession& session, const std::string& mac, KickCallGate* gate) {
  KickResult result;
  // An orderly stop lets a kick under way finish, and starts none.
  const KickUnderWay underWay;
  if (!underWay.allowed()) {
    result.outcome = KickResult::Outcome::kStopped;
    result.reason = "not started: the agent is stopping";
    return result;
  }
  if (!isWholeMacAddress(mac)) {
    plainErrorLine("kick for MAC \"" + mac + "\" not searched: not a whole MAC address");
    result.outcome = KickResult::Outcome::kNotSearched;
    return result;
  }
  auto beginCall = [&] { return gate == nullptr || gate->beginCall(); };
  auto answered = [&](const CallAnswer& answer) {
    if (gate != nullptr) gate->answered(answer);
  };
  // Stops what is left of this MAC's kick: pending, for later.
  auto stopped = [&](const std::string& soFar) {
    result.outcome = KickResult::Outcome::kStopped;
    result.reason = soFar.empty() ? "not started: " + gate->stopReason()
                                  : soFar + "; not tried again: " + gate->stopReason();
    return result;
  };

  // A failed search would leave the device's sessions in place while its
  // record goes: it gets one more try. A key that kept expiring through
  // four fresh logins is not worth four more.
  CallAnswer search;
  std::string failure;
  bool retryStopped = false;  // a retry the run's stop kept from being made
  if (!beginCall()) return stopped(failure);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    search = callRouter(session, "show", "ppp_online", authUsersParam(mac));
    answered(search);
    if (search.status == CallAnswer::Status::kSuccess) break;
    failure = "session search failed (" + callFailure(search) + ")";
    // The retry is said only once it may be made.
    const bool wanted = attempt == 1 && search.status != CallAnswer::Status::kKeptExpiring;
    const bool again = wanted && beginCall();
    retryStopped = wanted && !again;
    plainErrorLine("session search for MAC " + mac + " failed (" + callFailure(search) + ")" +
                   (again ? ", trying once more" : ""));
    if (!again) break;
  }
  if (search.status != CallAnswer::Status::kSuccess) {
    session.stats.kicksFailed.fetch_add(1, std::memory_order_relaxed);
    if (retryStopped) return stopped(failure);
    result.outcome = KickResult::Outcome::kFailed;
    result.reason = failure;
    return result;
  }
  failure.clear();
  // A dry run kicks nothing, so there is nothing for the router's list to
  // confirm and nothing to keep pending.
  if (session.config.dry_run) result.outcome = KickResult::Outcome::kDryRun;
  for (std::int64_t id : sessionsToKick(mac, search.body)) {
    if (session.config.dry_run) {
      plainErrorLine("dry run: would kick session " + std::to_string(id) + " for MAC " + mac);
      session.stats.dryRunKicks.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    bool kicked = false;
    if (!beginCall()) return stopped(failure);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      CallAnswer kick = kickSession(session, id);
      answered(kick);
      if (kick.status == CallAnswer::Status::kSuccess) {
        session.stats.kicksDone.fetch_add(1, std::memory_order_relaxed);
        ++result.sessionsKicked;
        kicked = true;
        break;
      }
      const bool again = attempt == 1 && beginCall();
      if (attempt == 1 && !again) retryStopped = true;
      plainErrorLine("kick of session " + std::to_string(id) + " for MAC " + mac + " failed (" +
                     callFailure(kick) + ")" + (again ? ", trying once more" : ""));
      if (!again) {
        failure = "kick of session " + std::to_string(id) + " failed (" + callFailure(kick) + ")";
        break;
      }
    }
    if (!kicked) session.stats.kicksFailed.fetch_add(1, std::memory_order_relaxed);
  }
  if (!failure.empty()) {
    if (retryStopped) return stopped(failure);
    result.outcome = KickResult::Outcome::kFailed;
    result.reason = failure;
  }
  return result;
}

}  // namespace nas
