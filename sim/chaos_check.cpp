/*
 * Replays a chaos run's journal, one JSON object per line, and judges whether the agent gave and
 * withdrew network access in time. The lines must come in time order: before one changes the
 * state, the stretch up to it is judged in steps of kStepMs on the state that held until then. Per
 * device the replay keeps what the cloud allows, when the agent could know of it, and which
 * sessions the router holds; time during which router or portal was out of reach is not held
 * against the agent. Violations and figures gather in one ChaosCheck, which is then printed as
 * text and turned into an exit status.
 */
#include "sim/chaos_check.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

namespace sim {
namespace {

using Json = nlohmann::json;

// The judgement is made on a grid this fine: every rule waits far longer.
constexpr std::int64_t kStepMs = 250;

// Brings the spellings of one address to a single key for the device map: "AA-BB-CC-00-11-22"
// becomes "aa:bb:cc:00:11:22". Without it an auth line and a session line could land on two
// different devices.
std::string normalMac(std::string mac) {
  for (char& c : mac) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = ':';
  }
  return mac;
}

std::string seconds(std::int64_t ms) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << static_cast<double>(ms) / 1000.0 << " s";
  return out.str();
}

// What the journal has said about one device so far. The times are journal milliseconds, and the
// judged, counted and reported flags keep one situation from being reported or counted again at
// the next grid instant.
struct Device {
  bool authorised = false;
  bool everAuthorised = false;
  std::string client;
  std::int64_t authChangedAt = 0;
  std::string revokeCause;  // of the last revocation
  // When the agent could know of it: at once for an event or an expiry,
  // else with the next client-list answer.
  std::optional<std::int64_t> revokeKnowableAt;
  // When the agent could know of the current authorisation; nullopt until a
  // client-list answer comes for one that arrived without an event.
  std::optional<std::int64_t> knowableAt;
  std::set<std::int64_t> sessions;  // ids at the router
  std::int64_t lastSessionEnd = 0;
  bool online = false;
  bool hasIp = false;
  std::int64_t onlineSince = 0;
  bool revocationJudged = false;  // a violation or figure taken for this revocation
  bool revocationCounted = false;
  bool grantReported = false;
};

// Windows of one kind of unreachability, counted so that overlapping
// windows of several faults add up.
struct Reachability {
  int downs = 0;
  std::int64_t upSince = 0;
  // With one fault from 10 s to 40 s and another from 30 s to 60 s, downs goes 1, 2, 1, 0 and
  // upSince becomes 60 s, not 40 s. An end without a beginning is ignored, so downs never falls
  // below zero.
  void change(bool down, std::int64_t at) {
    if (down) {
      ++downs;
    } else if (downs > 0 && --downs == 0) {
      upSince = at;
    }
  }
  bool up() const { return downs == 0; }
};

class Checker {
 public:
  explicit Checker(ChaosCheck& check) : check_(check) {}

  // Takes the next journal line; times must not decrease from call to call. A member that is
  // absent falls back to a default, while one of the wrong type makes the JSON library throw,
  // which checkChaosJournal catches. Unknown kinds still move the time forward.
  void apply(const Json& line) {
    const std::int64_t t = line.value("t", std::int64_t{0});
    // Must come before the state changes: the instants before t are judged on what held then, not
    // on what this line brings.
    advanceTo(t);
    const std::string kind = line.value("kind", "");
    if (kind == "start") {
      intervalMs_ = line.value("check_interval_ms", intervalMs_);
      graceMs_ = line.value("grace_ms", graceMs_);
      rssBoundKiB_ = line.value("rss_bound_kib", rssBoundKiB_);
      check_.reconcile = line.value("reconcile", std::string("off"));
      check_.reconcileKnown = line.value("reconcile_known", false);
    } else if (kind == "auth") {
      onAuth(t, normalMac(line.value("mac", "")), line.value("client", ""), line.value("on", false),
             line.value("cause", ""));
    } else if (kind == "sync") {
      // A fresh, successful client-list answer tells the agent of the changes it had not heard of
      // by event. Times already set stay, since the agent knew earlier. A failed or stale answer
      // teaches it nothing.
      if (line.value("ok", false) && !line.value("stale", false)) {
        for (auto& [mac, device] : devices_) {
          if (device.authorised && !device.knowableAt) device.knowableAt = t;
          if (!device.authorised && !device.revokeKnowableAt) device.revokeKnowableAt = t;
        }
      }
    } else if (kind == "session") {
      onSession(t, normalMac(line.value("mac", "")), line.value("id", std::int64_t{0}),
                line.value("change", ""));
    } else if (kind == "device") {
      Device& device = devices_[normalMac(line.value("mac", ""))];
      const bool online = line.value("online", false);
      const bool hasIp = online && line.contains("ip") && line["ip"].is_string();
      // Coming online, or gaining or losing the address while online, starts the wait for a
      // session anew. A repeated line with the same state leaves the clock alone.
      if (online && (!device.online || hasIp != device.hasIp)) {
        device.onlineSince = t;
        device.grantReported = false;
      }
      device.online = online;
      device.hasIp = hasIp;
    } else if (kind == "fault") {
      onFault(t, line.value("name", ""), line.value("on", false));
    } else if (kind == "brake") {
      lastBrakeAt_ = t;
    } else if (kind == "rss") {
      const std::int64_t kib = line.value("kib", std::int64_t{0});
      check_.figures.highestResidentKiB = std::max(check_.figures.highestResidentKiB, kib);
      // A bound of 0 switches the rule off. The first excess is reported and later ones are not,
      // though the highest figure keeps rising.
      if (rssBoundKiB_ > 0 && kib > rssBoundKiB_ && !memoryReported_) {
        memoryReported_ = true;
        violation(t, "agent", "",
                  "resident memory " + std::to_string(kib) + " KiB, beyond the bound of " +
                      std::to_string(rssBoundKiB_) + " KiB");
      }
    } else if (kind == "agent_exit") {
      violation(t, "agent", "", "the agent ended: " + line.value("status", std::string("?")));
    } else if (kind == "end") {
      ended_ = true;
    }
    check_.figures.runMs = std::max(check_.figures.runMs, t);
  }

  // Call once, after the last line. It judges no further instants, so those at or after the last
  // line's time stay unjudged.
  void finish() {
    if (!ended_) check_.notes.push_back("the journal has no end line: the run was cut short");
    if (!kickRulesApply()) {
      check_.notes.push_back(
          check_.reconcile == "kick"
              ? "kick-mode rules not applicable: the agent does not know NAS_RECONCILE"
              : "kick-mode rules not applicable: NAS_RECONCILE=" + check_.reconcile);
    }
    std::stable_sort(
        check_.violations.begin(), check_.violations.end(),
        [](const ChaosViolation& a, const ChaosViolation& b) { return a.atMs < b.atMs; });
  }

 private:
  // How long the agent may take: one check interval plus the grace, 60 s + 30 s = 90 s unless the
  // start line says otherwise.
  std::int64_t allowance() const { return intervalMs_ + graceMs_; }
  bool kickRulesApply() const { return check_.reconcile == "kick" && check_.reconcileKnown; }

  void violation(std::int64_t t, std::string rule, std::string mac, std::string detail) {
    check_.violations.push_back({t, std::move(rule), std::move(mac), std::move(detail)});
  }

  // Handles both a real change of authorisation and a further word on the state already held. The
  // second kind must not restart authChangedAt or clear the flags; it corrects the cause and the
  // time from which the agent could know.
  void onAuth(std::int64_t t, const std::string& mac, const std::string& client, bool on,
              const std::string& cause) {
    Device& device = devices_[mac];
    if (device.authorised == on) {
      // A second word on the same state: an event that could not be
      // delivered after all, or an event repeating what the list said.
      if (!on) {
        device.revokeCause = cause;
        // Equal times mean the revocation was taken as known the moment it happened. As its event
        // was missed after all, that is withdrawn until the next client-list answer. A later time
        // came from another source and stays.
        if (cause == "missed_event" && device.revokeKnowableAt == device.authChangedAt) {
          device.revokeKnowableAt.reset();
        } else if (cause == "event" || cause == "expiry") {
          device.revokeKnowableAt = device.revokeKnowableAt.value_or(t);
        }
      } else if (cause == "event") {
        device.knowableAt = device.knowableAt.value_or(t);
      } else if (cause == "missed_event" && device.knowableAt == device.authChangedAt) {
        device.knowableAt.reset();
      }
      return;
    }
    device.client = client;
    device.authorised = on;
    device.authChangedAt = t;
    if (on) {
      device.everAuthorised = true;
      device.grantReported = false;
      // A received event or the run's starting list tell the agent at once;
      // anything else only with the next client-list answer.
      if (cause == "event" || cause == "start") {
        device.knowableAt = t;
      } else {
        device.knowableAt.reset();
      }
    } else {
      device.revokeCause = cause;
      if (cause == "event" || cause == "expiry") {
        device.revokeKnowableAt = t;
      } else {
        device.revokeKnowableAt.reset();
      }
      // Each new revocation gets its own judgement and its own count.
      device.revocationJudged = false;
      device.revocationCounted = false;
      device.knowableAt.reset();
      // Revocations by event are the ones counted: here if a session is open, otherwise in
      // onSession if one is added while the device is still unauthorised.
      if (!device.sessions.empty() && cause == "event") {
        device.revocationCounted = true;
        ++check_.figures.revocations;
      }
    }
  }

  // Says whether the agent is held to ending the session. A revocation by event binds it in any
  // mode; one learnt from the list, from a missed event or by expiry binds it only where the kick
  // rules apply.
  bool revocationEnforced(const Device& device) const {
    if (device.revokeCause == "event") return true;
    return kickRulesApply() &&
           (device.revokeCause == "list" || device.revokeCause == "missed_event" ||
            device.revokeCause == "expiry");
  }

  void onSession(std::int64_t t, const std::string& mac, std::int64_t id,
                 const std::string& change) {
    Device& device = devices_[mac];
    if (change == "added") {
      // Worked out before the new id is inserted, because it asks whether the device had no
      // session until now. A second session beside an open one says nothing about how long access
      // took.
      const bool needed = device.authorised && device.online && device.hasIp &&
                          device.sessions.empty() && device.knowableAt;
      device.sessions.insert(id);
      if (device.authorised) ++check_.figures.authorisations;
      if (needed) {
        // The wait counts from the last obstacle to go: with the authorisation known at 10 s, the
        // device online since 5 s and the router back at 30 s, a session at 42 s took 12 s. Of
        // equal waits the later one is named.
        const std::int64_t from = std::max({needSince(device), router_.upSince, portal_.upSince});
        if (t - from >= check_.figures.slowestAuthorisationMs) {
          check_.figures.slowestAuthorisationMs = t - from;
          check_.figures.slowestAuthorisationMac = mac;
          check_.figures.slowestAuthorisationAtMs = t;
        }
      }
      if (!device.authorised && device.everAuthorised) {
        // Access given again after the drop: judged afresh.
        device.revocationJudged = false;
        if (device.revokeCause == "event" && !device.revocationCounted) {
          device.revocationCounted = true;
          ++check_.figures.revocations;
        }
      }
      return;
    }
    if (change == "kicked" || change == "kick_ignored") {
      // Kicking a device that was never authorised is a violation even when the router ignored the
      // kick, as the attempt is what counts.
      if (!device.everAuthorised) {
        violation(t, "foreign kick", mac,
                  "session " + std::to_string(id) +
                      " of a device the cloud never authorised was kicked" +
                      (change == "kick_ignored" ? " (the router kept it)" : ""));
      }
      // The router kept the session, so it stays in the set and the revocation rule goes on seeing
      // it.
      if (change == "kick_ignored") return;
    }
    // "kicked" or "ended" (the device left the LAN).
    if (device.sessions.erase(id) == 0) return;
    // Access ends with the last session; while another is open, neither the clocks nor the figures
    // move.
    if (!device.sessions.empty()) return;
    device.lastSessionEnd = t;
    device.grantReported = false;
    // A session that ended because the device left says nothing about the agent's speed, so kicks
    // alone are measured. Knowable at 20 s, kicks possible again from 50 s and kicked at 58 s
    // gives 8 s. Without a knowable time the change itself is the start.
    if (!device.authorised && revocationEnforced(device) && !device.revocationJudged &&
        change == "kicked") {
      device.revocationJudged = true;
      const std::int64_t took = t - std::max(device.revokeKnowableAt.value_or(device.authChangedAt),
                                             routerKicks_.upSince);
      if (took >= check_.figures.slowestRevocationMs) {
        check_.figures.slowestRevocationMs = took;
        check_.figures.slowestRevocationMac = mac;
        check_.figures.slowestRevocationAtMs = t;
      }
    }
  }

  // A dead or slow router affects both sessions and kicks, a lying one only the kicks. Other names
  // are counted for the report but excuse nothing.
  void onFault(std::int64_t t, const std::string& name, bool on) {
    if (on) ++check_.figures.faults[name];
    if (name == "router_dead" || name == "router_slow") {
      router_.change(on, t);
      routerKicks_.change(on, t);
    } else if (name == "router_lying") {
      routerKicks_.change(on, t);
    } else if (name == "portal_dead" || name == "portal_slow") {
      portal_.change(on, t);
    }
  }

  // The moment from which the device lacked nothing on its own side to get a session. knowableAt
  // must be set, as it is dereferenced; both callers test it first.
  std::int64_t needSince(const Device& device) const {
    return std::max(
        {*device.knowableAt, device.onlineSince, device.lastSessionEnd, device.authChangedAt});
  }

  // Judges every grid instant up to `t` (exclusive) on the state so far.
  void advanceTo(std::int64_t t) {
    // A line at 1000 ms after a start at 0 judges 0, 250, 500 and 750. The instant 1000 waits for
    // a later line, so all lines sharing one time are applied before it is judged.
    while (nextJudgement_ < t) {
      judge(nextJudgement_);
      nextJudgement_ += kStepMs;
    }
  }

  void judge(std::int64_t now) {
    const std::int64_t allowed = allowance();
    for (auto& [mac, device] : devices_) {
      // The full allowance must have passed both since the agent could know and since kicks last
      // became possible. With 90 s allowed and a revocation knowable at 100 s, the first instant
      // to report is 190.25 s, as exactly 90 s is still in time. A brake at or after the
      // revocation excuses it, unless it came by event.
      if (!device.authorised && !device.sessions.empty() && !device.revocationJudged &&
          device.everAuthorised && revocationEnforced(device) && device.revokeKnowableAt &&
          routerKicks_.up() && now - *device.revokeKnowableAt > allowed &&
          now - routerKicks_.upSince > allowed &&
          !(device.revokeCause != "event" && lastBrakeAt_ >= device.authChangedAt)) {
        device.revocationJudged = true;
        violation(now, "revocation", mac,
                  "client " + device.client + " lost it (" + device.revokeCause + ") " +
                      seconds(now - device.authChangedAt) +
                      " ago; its session is still at the router, which has been reachable for " +
                      seconds(now - routerKicks_.upSince));
      }
      // The same patience for granting access, but router and portal must both have been up for
      // longer than the allowance. The knowableAt test must stay ahead of needSince.
      if (device.authorised && device.knowableAt && device.online && device.hasIp &&
          device.sessions.empty() && !device.grantReported && router_.up() && portal_.up() &&
          now - needSince(device) > allowed && now - router_.upSince > allowed &&
          now - portal_.upSince > allowed) {
        // One report per stretch without access; a new authorisation, a change of online state or
        // address, or the end of the last session allows another.
        device.grantReported = true;
        violation(now, "authorisation", mac,
                  "client " + device.client + "'s online device has had no session for " +
                      seconds(now - needSince(device)) +
                      " while router and portal have been reachable for " +
                      seconds(now - std::max(router_.upSince, portal_.upSince)));
      }
    }
  }

  ChaosCheck& check_;
  std::int64_t intervalMs_ = 60000;
  std::int64_t graceMs_ = 30000;
  std::int64_t rssBoundKiB_ = 0;
  std::map<std::string, Device> devices_;
  Reachability router_;       // answers at all
  Reachability routerKicks_;  // answers and carries out kicks
  Reachability portal_;
  // Before any journal time from 0 on, so that it excuses nothing until a brake line comes.
  std::int64_t lastBrakeAt_ = -1;
  std::int64_t nextJudgement_ = 0;
  bool memoryReported_ = false;
  bool ended_ = false;
};

}  // namespace

// Reads until the end or the first bad line. On a bad line it returns with readable false and
// without finish, so violations and figures gathered so far are incomplete.
ChaosCheck checkChaosJournal(std::istream& journal) {
  ChaosCheck check;
  Checker checker(check);
  std::string text;
  int number = 0;
  std::int64_t last = 0;
  while (std::getline(journal, text)) {
    ++number;
    // Blank lines are skipped but counted, so the numbers in error texts match the file.
    if (text.empty()) continue;
    // Parsing without exceptions yields a discarded value for broken text, which the is_object
    // test then refuses.
    Json line = Json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("t") || !line["t"].is_number_integer() ||
        !line.contains("kind") || !line["kind"].is_string()) {
      check.readable = false;
      check.error = "line " + std::to_string(number) + " is not a journal entry";
      return check;
    }
    const std::int64_t t = line["t"].get<std::int64_t>();
    // Equal times are fine. A step back is refused because the grid instants before the last time
    // have already been judged.
    if (t < last) {
      check.readable = false;
      check.error = "line " + std::to_string(number) + " goes back in time";
      return check;
    }
    last = t;
    // Catches members of the wrong type, such as a text where "on" needs a boolean.
    try {
      checker.apply(line);
    } catch (const Json::exception& error) {
      check.readable = false;
      check.error = "line " + std::to_string(number) + ": " + error.what();
      return check;
    }
  }
  checker.finish();
  return check;
}

std::string chaosReport(const ChaosCheck& check) {
  std::ostringstream out;
  // An unreadable journal gets its error and no figures, which would cover only a part of the run.
  if (!check.readable) {
    out << "chaos check: the journal cannot be read: " << check.error << "\n";
    return out.str();
  }
  const ChaosFigures& f = check.figures;
  out << "chaos check: " << seconds(f.runMs) << " judged, NAS_RECONCILE=" << check.reconcile
      << (check.reconcileKnown ? "" : " (not known to the agent)") << "\n";
  out << "  faults:";
  if (f.faults.empty()) out << " none";
  for (const auto& [name, count] : f.faults) out << " " << name << "=" << count;
  out << "\n";
  out << "  revocations seen: " << f.revocations
      << ", slowest after its router came back: " << seconds(f.slowestRevocationMs);
  if (!f.slowestRevocationMac.empty()) {
    out << " (" << f.slowestRevocationMac << ", ended at " << seconds(f.slowestRevocationAtMs)
        << ")";
  }
  out << "\n  authorisations: " << f.authorisations
      << ", slowest after router and portal came back: " << seconds(f.slowestAuthorisationMs);
  if (!f.slowestAuthorisationMac.empty()) {
    out << " (" << f.slowestAuthorisationMac << ", began at " << seconds(f.slowestAuthorisationAtMs)
        << ")";
  }
  out << "\n";
  out << "  highest resident memory: " << f.highestResidentKiB << " KiB\n";
  for (const auto& note : check.notes) out << "  note: " << note << "\n";
  for (const auto& v : check.violations) {
    out << "  VIOLATION at " << seconds(v.atMs) << " [" << v.rule << "]"
        << (v.mac.empty() ? "" : " " + v.mac) << ": " << v.detail << "\n";
  }
  out << (check.violations.empty()
              ? "  clean\n"
              : "  " + std::to_string(check.violations.size()) + " violation(s)\n");
  return out.str();
}

// Returns an exit status: 2 when the file cannot be opened, otherwise 0 or 1 by clean(). The
// report goes to standard output, the failure to open to standard error.
int checkChaosJournalFile(const std::string& path, const std::string& program) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << program << ": cannot read " << path << "\n";
    return 2;
  }
  const ChaosCheck result = checkChaosJournal(in);
  std::cout << chaosReport(result);
  return result.clean() ? 0 : 1;
}

}  // namespace sim
