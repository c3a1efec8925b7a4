// The checker of a chaos run: reads the journal (chaos_journal.h) and says
// whether anyone kept or lost access wrongly.
//
//   - "revocation": a session of a device the cloud no longer authorises,
//     dropped by a change event the agent received, still at the router
//     more than a check interval (plus the grace) after the later of the
//     drop and the router last becoming reachable. With the agent in kick
//     reconciliation, also a device dropped without an event (the list, a
//     missed event) or whose client expired, unless the agent wrote a brake
//     line meanwhile; for the list or a missed event, counted from the next
//     client-list answer, which is when the agent can know.
//   - "authorisation": an online device with an IP that the cloud
//     authorises, that the agent could know of (an event it received, or a
//     client-list answer given since), without a session more than a check
//     interval (plus the grace) after the later of that and router and
//     portal both becoming reachable.
//   - "foreign kick": a session of a device the cloud never authorised in
//     the run, kicked.
//   - "agent": the agent ended, or its resident memory passed the bound.
//
// The router counts as unreachable while it is dead or slow, and for
// revocations also while it is lying about kicks; the portal while it is
// dead or slow. The grace covers the check's own calls,
// whose time limits are seconds long.
//
// Pure functions over their input: safe to call from any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct ChaosViolation {
  std::int64_t atMs = 0;
  std::string rule;  // "revocation", "authorisation", "foreign kick", "agent"
  std::string mac;   // "" for "agent"
  std::string detail;
};

struct ChaosFigures {
  std::int64_t runMs = 0;
  std::map<std::string, int> faults;     // windows by fault name
  int revocations = 0;                   // event drops of a device with a session
  std::int64_t slowestRevocationMs = 0;  // from the later of drop and router back
  int authorisations = 0;                // sessions the portal made for authorised devices
  std::int64_t slowestAuthorisationMs = 0;
  // Where the slowest of each were: the MAC and when its session ended or
  // began.
  std::string slowestRevocationMac, slowestAuthorisationMac;
  std::int64_t slowestRevocationAtMs = 0, slowestAuthorisationAtMs = 0;
  std::int64_t highestResidentKiB = 0;
};

struct ChaosCheck {
  bool readable = true;
  std::string error;  // why the journal could not be read
  std::string reconcile = "off";
  bool reconcileKnown = false;  // the agent understood the mode it was given
  std::vector<ChaosViolation> violations;
  std::vector<std::string> notes;  // rules not applicable, and why
  ChaosFigures figures;

  bool clean() const { return readable && violations.empty(); }
};

ChaosCheck checkChaosJournal(std::istream& journal);
// A text report: the run, the figures, then one line per violation.
std::string chaosReport(const ChaosCheck& check);
// The journal at `path` judged, its report on standard output; a journal
// that cannot be opened is said on standard error behind "PROGRAM: ".
// Returns the exit status: 0 clean, 1 on a violation, 2 when unreadable.
int checkChaosJournalFile(const std::string& path, const std::string& program);

}  // namespace sim
