// What the agent has done since it started, for the operator's views (the
// control socket's status answer and the metrics): counters by outcome and
// the last sync, check and broker change.
//
// Has internal synchronization and may be safely shared by all threads: the
// counters are relaxed atomics (each one exact, a snapshot of several may mix
// moments a few microseconds apart), the "last ..." records sit behind one
// small mutex held only to copy them. Nothing here writes to the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/tls_peer.h"
#include "platform/certificate_refusal.h"

namespace nas {

class AgentStats {
 public:
  using Counter = std::atomic<std::uint64_t>;
  using WallTime = std::chrono::system_clock::time_point;

  // How one client-list fetch ended.
  enum class SyncOutcome { kListStored, kOtherCode, kNoCode, kTransportFailed };
  struct LastSync {
    WallTime when{};
    SyncOutcome outcome = SyncOutcome::kTransportFailed;
    std::int64_t code = 0;  // the code answered, for kListStored and kOtherCode
    std::uint64_t devicesStored = 0;
  };
  struct LastCheck {
    WallTime when{};  // when it ended
    std::chrono::milliseconds took{0};
    std::uint64_t requestsSent = 0;
    std::uint64_t requestsFailed = 0;
    std::uint64_t devicesLeft = 0;
  };
  struct Broker {
    bool connected = false;
    WallTime connectedSince{};
    std::optional<WallTime> lastLoss;
    std::string lastLossReason;
  };

  AgentStats() = default;
  AgentStats(const AgentStats&) = delete;
  AgentStats& operator=(const AgentStats&) = delete;

  const WallTime startedWall = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point startedSteady = std::chrono::steady_clock::now();

  Counter syncsListStored{0};  // code 200, list stored
  Counter syncsOtherCode{0};   // another code answered
  Counter syncsNoCode{0};      // an answer without a code
  Counter syncsFailed{0};      // no answer (transport)
  Counter checks{0};
  Counter checkMilliseconds{0};  // all checks' durations together
  Counter portalRequestsSent{0};
  Counter portalRequestsFailed{0};
  Counter portalDevicesLeft{0};
  Counter kicksDone{0};         // session kick calls the router confirmed
  Counter kicksFailed{0};       // searches and session kicks given up after their retry
  Counter kicksConfirmed{0};    // MACs the next authenticated-user list no longer showed
  Counter kicksStillListed{0};  // kicked MACs that list still showed (kicked again)
  Counter kicksGivenUp{0};      // pending MACs given up (after 24 h, or beyond the bound)
  Counter eventsHandled{0};
  // Gauges of the last check: the router's sessions without a record, held
  // in this run and lost (revoked), or never held (unknown); 1 while the
  // brake holds a sync's drops.
  Counter routerSessionsRevoked{0};
  Counter routerSessionsUnknown{0};
  Counter reconcileHeld{0};
  Counter routerLogins{0};
  Counter sessionExpiredRepeats{0};  // router answers 10014, each one counted
  Counter brokerConnections{0};
  Counter brokerLosses{0};
  // In a dry run: the kick calls and portal requests written instead of made.
  Counter dryRunKicks{0};
  Counter dryRunPortalRequests{0};
  // Certificates refused, by peer and reason (see tlsFailures()).
  Counter certificateRefusals[kTlsPeers][kCertificateRefusalReasons] = {};

  void recordCertificateRefusal(TlsPeer peer, CertificateRefusalReason reason) {
    certificateRefusals[static_cast<int>(peer)][static_cast<int>(reason)].fetch_add(
        1, std::memory_order_relaxed);
  }
  std::uint64_t tlsFailures(TlsPeer peer, CertificateRefusalReason reason) const {
    return certificateRefusals[static_cast<int>(peer)][static_cast<int>(reason)].load(
        std::memory_order_relaxed);
  }

  void recordSync(const LastSync& sync) {
    switch (sync.outcome) {
      case SyncOutcome::kListStored:
        syncsListStored.fetch_add(1, std::memory_order_relaxed);
        break;
      case SyncOutcome::kOtherCode:
        syncsOtherCode.fetch_add(1, std::memory_order_relaxed);
        break;
      case SyncOutcome::kNoCode:
        syncsNoCode.fetch_add(1, std::memory_order_relaxed);
        break;
      case SyncOutcome::kTransportFailed:
        syncsFailed.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    std::lock_guard lock(mutex_);
    lastSync_ = sync;
    if (sync.outcome == SyncOutcome::kListStored) lastGoodSync_ = sync.when;
  }

  void recordCheck(const LastCheck& check) {
    checks.fetch_add(1, std::memory_order_relaxed);
    checkMilliseconds.fetch_add(static_cast<std::uint64_t>(check.took.count()),
                                std::memory_order_relaxed);
    portalRequestsSent.fetch_add(check.requestsSent, std::memory_order_relaxed);
    portalRequestsFailed.fetch_add(check.requestsFailed, std::memory_order_relaxed);
    portalDevicesLeft.fetch_add(check.devicesLeft, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    lastCheck_ = check;
  }

  void recordEvent() {
    eventsHandled.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    lastEvent_ = std::chrono::system_clock::now();
  }

  void recordBrokerConnected() {
    brokerConnections.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    broker_.connected = true;
    broker_.connectedSince = std::chrono::system_clock::now();
  }

  void recordBrokerLost(const std::string& reason) {
    brokerLosses.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    broker_.connected = false;
    broker_.lastLoss = std::chrono::system_clock::now();
    broker_.lastLossReason = reason;
  }

  std::optional<LastSync> lastSync() const {
    std::lock_guard lock(mutex_);
    return lastSync_;
  }
  std::optional<WallTime> lastGoodSync() const {
    std::lock_guard lock(mutex_);
    return lastGoodSync_;
  }
  std::optional<LastCheck> lastCheck() const {
    std::lock_guard lock(mutex_);
    return lastCheck_;
  }
  std::optional<WallTime> lastEvent() const {
    std::lock_guard lock(mutex_);
    return lastEvent_;
  }
  Broker broker() const {
    std::lock_guard lock(mutex_);
    return broker_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<LastSync> lastSync_;
  std::optional<WallTime> lastGoodSync_;
  std::optional<LastCheck> lastCheck_;
  std::optional<WallTime> lastEvent_;
  Broker broker_;
};

inline std::uint64_t read(const AgentStats::Counter& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace nas
