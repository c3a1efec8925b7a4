// Running the kicks of many MACs: the devices an event's client no longer
// lists, and the pending kicks an authenticated-user list still shows (see
// pending_kicks.h). Never inside a device-table transaction.
//
// Up to the configured concurrency (NAS_ROUTER_CONCURRENCY; 1: one MAC at a
// time) of MACs are in flight at once, started in the order given
// (ascending key order), each MAC's search and then its kick calls in order,
// on the shared client's kept-open connections. Each "Kick User" entry is
// written as its kick starts, so they come in that order. A run returns once
// every kick it started has ended.
//
// A dead router ends a run early: after kRouterFailuresThatEndTheKicks
// transport failures in a row among its calls (no connection, TLS failure,
// time-out, a login that got no answer), no more calls are started; one
// plain line says how many failed in a row (those already under way
// included), why, and how many MACs were left pending.
//
// Thread-safe: runs of an event, a check and the pending-kick timer may
// overlap; the router session and the pending set are shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "router/pending_kicks.h"
#include "router/router_call.h"
#include "router/router_session.h"

namespace nas {

inline constexpr std::size_t kRouterFailuresThatEndTheKicks = 3;
// How often pending kicks are tried on their own when no check brings the
// router's authenticated-user list.
inline constexpr std::chrono::minutes kPendingKickPeriod{5};

enum class KickRunFor {
  kEvent,         // an event's dropped devices: not yet in the pending set
  kPendingRetry,  // MACs judge() returned: already started there
};

struct KickRunSummary {
  std::size_t started = 0;
  std::size_t kicked = 0;      // every session found kicked
  std::size_t pending = 0;     // failed, stopped or never started
  bool routerGivenUp = false;  // the run stopped early
};

KickRunSummary runKicks(RouterSession& session, PendingKicks& pending,
                        const std::vector<PendingKicks::Kick>& kicks, KickRunFor what);

// Judges the pending set against an authenticated-user list asked for at
// `askedAt` (nothing for an answer that is no success) and kicks again what
// the list still shows.
KickRunSummary retryPendingKicks(RouterSession& session, PendingKicks& pending,
                                 const CallAnswer& list, PendingKicks::Clock::time_point askedAt);

// Tries pending kicks on its own, with the router's authenticated-user list,
// whenever `period` has passed since a list was last judged (by a check or
// by itself) or last asked for by itself; gives up old ones meanwhile.
// Has internal synchronization; stops its thread when destroyed.
class PendingKickTimer {
 public:
  PendingKickTimer(RouterSession& session, PendingKicks& pending,
                   std::chrono::milliseconds period = kPendingKickPeriod);
  ~PendingKickTimer();
  PendingKickTimer(const PendingKickTimer&) = delete;
  PendingKickTimer& operator=(const PendingKickTimer&) = delete;

  void start();
  // One look, as the thread makes it.
  void tick();

 private:
  RouterSession& session_;
  PendingKicks& pending_;
  const std::chrono::milliseconds period_;
  PendingKicks::Clock::time_point lastAsked_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nas
