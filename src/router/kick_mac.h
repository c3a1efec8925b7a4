// Kicking a MAC: ends the router's authenticated sessions of one device.
//
// Free functions over the shared RouterSession. Thread-safe: several MACs'
// kicks may be in flight at once (kick_run.h), each on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "router/router_call.h"
#include "router/router_session.h"

namespace nas {

// Rows of one search that are kicked at most: one device has few sessions,
// and a router answering thousands of rows must not make thousands of calls.
inline constexpr std::size_t kMostSessionsKickedPerSearch = 16;
// Plain lines naming rows that are not kicked, at most, for one search; one
// more line counts the rest.
inline constexpr std::size_t kMostRowLinesPerSearch = 16;

// What one MAC's kick came to.
struct KickResult {
  enum class Outcome {
    kKicked,       // searched; every session found (within the bound) kicked
    kNotSearched,  // not a whole MAC address: nothing sent (reported)
    kFailed,       // the search, or a kick call, failed after its one retry
    kStopped,      // the run it was part of stopped before it was done
    kDryRun,       // searched; its kicks only written as lines (NAS_DRY_RUN)
  };
  Outcome outcome = Outcome::kKicked;
  // Why, for kFailed and kStopped: what the pending set shows.
  std::string reason;
  std::size_t sessionsKicked = 0;
};

// Sees every call of a run of kicks and may stop the run (the dead-router
// rule of kick_run.h). Called from the threads of the run's kicks at once.
class KickCallGate {
 public:
  virtual ~KickCallGate() = default;
  // Before each call: true when it may be made (answered() follows), false
  // when the run has stopped. May wait for calls under way to end.
  virtual bool beginCall() = 0;
  // Each call's outcome, once it has one.
  virtual void answered(const CallAnswer& answer) = 0;
  // Whether the run has stopped; does not wait.
  virtual bool stopped() = 0;
  // Why calls are no longer started, for the pending set.
  virtual std::string stopReason() = 0;
};

// Ends every authenticated session the router finds for `mac`. Only a whole
// MAC address is searched for (see mac_address.h); any other text is
// reported and nothing is sent. A search or a kick that fails is reported
// on standard error and tried once more (unless `gate` says stop).
//
// Of the search's rows, one is not kicked, with a plain line, when its `mac`
// is a whole MAC address of another device (the router's keyword search
// matches names, comments and the like too), or when its `id` is not a whole
// number from 0 to 2^53-1; at most kMostSessionsKickedPerSearch rows are
// kicked, the rest counted in one plain line.
KickResult kickMac(RouterSession& session, const std::string& mac, KickCallGate* gate = nullptr);

// The one place a kick call ("ppp_online", "kick") is made.
CallAnswer kickSession(RouterSession& session, std::int64_t sessionId);

// A search row's `id` as a session id: a JSON number that is a whole number
// from 0 to 2^53-1 (57, 57.0); nothing for anything else (a text, a missing
// member, 1e20, true, -1, 1.5).
std::optional<std::int64_t> sessionIdOf(const json::Value& id);

}  // namespace nas
