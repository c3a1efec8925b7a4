// The fault schedule of a chaos run: from a seed, the faults a simulated
// site suffers over a run of some minutes, each a window of a few seconds to
// a minute, overlapping freely. The same seed gives the same schedule on
// every machine and library: values come from the generator's raw output
// (splitmix64), never from the standard library's distributions, whose
// results differ between implementations.
//
// Plain values and pure functions: safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// splitmix64: small, fast, and the same sequence everywhere.
class ChaosRandom {
 public:
  explicit ChaosRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [low, high] (both included; high < low gives low). The bias
  // of the modulo is far below anything a schedule could show.
  std::int64_t between(std::int64_t low, std::int64_t high);
  bool chance(int percent) { return between(0, 99) < percent; }

 private:
  std::uint64_t state_;
};

enum class FaultKind {
  kRouterDead,        // accepts connections, never answers
  kRouterSlow,        // seconds per call
  kRouterLying,       // acknowledges kicks and keeps the sessions
  kRouterKeysExpire,  // every session key handed out stops working (instant)
  kPortalDead,
  kPortalSlow,
  kBrokerRestart,       // broker stopped for the window, then started again
  kCloudFailing,        // answers 503 with a page instead of the list
  kCloudSlow,           // seconds per answer
  kCloudOmitsClient,    // the list leaves one client out, no event says so
  kEventWhileLinkDown,  // the broker is taken away and an event sent meanwhile
  kEventRacingSync,     // an event sent while a sync's (older) answer is on its way
};

// Every kind, in the order above.
const std::vector<FaultKind>& allFaultKinds();
// "router_dead", "router_slow", ...: the names the journal and reports use.
std::string faultName(FaultKind kind);
std::optional<FaultKind> faultFromName(const std::string& name);

struct Fault {
  FaultKind kind = FaultKind::kRouterDead;
  std::chrono::milliseconds start{0};   // from the start of the run
  std::chrono::milliseconds length{0};  // 0 for an instant fault
  // How hard: the per-call delay for the slow kinds (ms), else 0.
  std::int64_t strength = 0;
  // Which client (an index the population maps onto its own), where it
  // matters.
  std::uint32_t target = 0;

  friend bool operator==(const Fault&, const Fault&) = default;
};

struct ScheduleOptions {
  std::chrono::minutes minutes{10};
  // No fault starts before this (the agent's start-up sync and first check)
  // and none lasts into the last `quietEnd` (the agent's time to catch up
  // before the run is judged).
  std::chrono::seconds quietStart{45};
  std::chrono::seconds quietEnd{100};
  // Faults of each kind per ten minutes of run (at least one of each kind
  // in any run long enough to hold one).
  int perTenMinutes = 3;
};

// Sorted by start, then kind.
std::vector<Fault> chaosSchedule(std::uint64_t seed, const ScheduleOptions& options = {});

}  // namespace sim
