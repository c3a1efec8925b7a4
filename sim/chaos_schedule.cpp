/*
 * Turns a seed and the run's options into a list of fault windows ordered by start. One generator
 * feeds the whole schedule: for each fault kind in a fixed order it gives length, start, strength
 * and target, and the result is sorted at the end. The same seed and options therefore repeat a
 * run's schedule, and an added, removed or reordered draw changes what follows it.
 */
#include "sim/chaos_schedule.h"

#include <algorithm>

namespace sim {

// SplitMix64: the state moves on by a fixed step and the result is mixed from a copy. Unsigned
// arithmetic makes the wrap-around well defined.
std::uint64_t ChaosRandom::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Both ends are included: between(3, 60) has a span of 58, so the remainder 0 to 57 gives 3 to 60.
// An empty or single-value range returns low without using up a draw.
std::int64_t ChaosRandom::between(std::int64_t low, std::int64_t high) {
  if (high <= low) return low;
  const auto span = static_cast<std::uint64_t>(high - low) + 1;
  return low + static_cast<std::int64_t>(next() % span);
}

// Both the schedule and the lookup by name walk this list, so a kind left out is never scheduled
// or found. Its order decides which draws a kind gets.
const std::vector<FaultKind>& allFaultKinds() {
  static const std::vector<FaultKind> kinds{
      FaultKind::kRouterDead,       FaultKind::kRouterSlow,         FaultKind::kRouterLying,
      FaultKind::kRouterKeysExpire, FaultKind::kPortalDead,         FaultKind::kPortalSlow,
      FaultKind::kBrokerRestart,    FaultKind::kCloudFailing,       FaultKind::kCloudSlow,
      FaultKind::kCloudOmitsClient, FaultKind::kEventWhileLinkDown, FaultKind::kEventRacingSync,
  };
  return kinds;
}

std::string faultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kRouterDead:
      return "router_dead";
    case FaultKind::kRouterSlow:
      return "router_slow";
    case FaultKind::kRouterLying:
      return "router_lying";
    case FaultKind::kRouterKeysExpire:
      return "router_keys_expire";
    case FaultKind::kPortalDead:
      return "portal_dead";
    case FaultKind::kPortalSlow:
      return "portal_slow";
    case FaultKind::kBrokerRestart:
      return "broker_restart";
    case FaultKind::kCloudFailing:
      return "cloud_failing";
    case FaultKind::kCloudSlow:
      return "cloud_slow";
    case FaultKind::kCloudOmitsClient:
      return "cloud_omits_client";
    case FaultKind::kEventWhileLinkDown:
      return "event_while_link_down";
    case FaultKind::kEventRacingSync:
      return "event_racing_sync";
  }
  return "unknown";
}

std::optional<FaultKind> faultFromName(const std::string& name) {
  for (FaultKind kind : allFaultKinds()) {
    if (faultName(kind) == name) return kind;
  }
  return std::nullopt;
}

namespace {

bool instant(FaultKind kind) { return kind == FaultKind::kRouterKeysExpire; }

// Window length in seconds: a few seconds to a minute, shorter where a
// longer one would only repeat itself (a broker away for a minute is away).
std::pair<std::int64_t, std::int64_t> lengthRange(FaultKind kind) {
  switch (kind) {
    case FaultKind::kBrokerRestart:
      return {2, 20};
    case FaultKind::kEventWhileLinkDown:
      return {3, 15};
    case FaultKind::kEventRacingSync:
      return {30, 60};  // the reconnection, its catch-up sync (one a minute) and the answer
    case FaultKind::kCloudOmitsClient:
      return {20, 60};
    default:
      return {3, 60};
  }
}

std::pair<std::int64_t, std::int64_t> strengthRange(FaultKind kind) {
  switch (kind) {
    case FaultKind::kRouterSlow:
      return {1000, 5000};
    case FaultKind::kPortalSlow:
      return {1000, 8000};
    case FaultKind::kCloudSlow:
      return {1000, 20000};
    case FaultKind::kEventRacingSync:
      return {3000, 8000};
    default:
      return {0, 0};
  }
}

}  // namespace

std::vector<Fault> chaosSchedule(std::uint64_t seed, const ScheduleOptions& options) {
  ChaosRandom random(seed);
  const std::int64_t runMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.minutes).count();
  const std::int64_t firstMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.quietStart).count();
  const std::int64_t lastMs =
      runMs - std::chrono::duration_cast<std::chrono::milliseconds>(options.quietEnd).count();
  std::vector<Fault> faults;
  if (lastMs <= firstMs) return faults;
  // Rounded up, so that a short run still meets every kind once.
  const std::int64_t perKind =
      std::max<std::int64_t>(1, (options.perTenMinutes * runMs + 600000 - 1) / 600000);
  // The count follows the whole run, quiet ends included: one per ten minutes over 15 minutes is
  // (900000 + 599999) / 600000, which is 2.
  for (FaultKind kind : allFaultKinds()) {
    for (std::int64_t n = 0; n < perKind; ++n) {
      Fault fault;
      fault.kind = kind;
      const auto [shortest, longest] = lengthRange(kind);
      const std::int64_t lengthMs = instant(kind) ? 0 : random.between(shortest, longest) * 1000;
      // The latest start that lets the window end by lastMs. If 60 s must fit between 10 s and 40
      // s, the start falls back to 10 s and the next lines cut the length to 30 s.
      const std::int64_t latest = std::max(firstMs, lastMs - lengthMs);
      fault.start = std::chrono::milliseconds(random.between(firstMs, latest));
      fault.length = std::chrono::milliseconds(std::min(lengthMs, lastMs - fault.start.count()));
      const auto [weakest, strongest] = strengthRange(kind);
      fault.strength = random.between(weakest, strongest);
      fault.target = static_cast<std::uint32_t>(random.next() >> 32);
      faults.push_back(fault);
    }
  }
  // Equal starts fall back to the kind, and the stable sort keeps the drawing order for the rest,
  // so ties come out the same each time.
  std::stable_sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) {
    return a.start != b.start ? a.start < b.start : a.kind < b.kind;
  });
  return faults;
}

}  // namespace sim
