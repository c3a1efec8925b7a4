// The chaos checker on small hand-made journals: for each rule a journal
// that breaks it and one that keeps it, and journals it cannot read.
#include "sim/chaos_check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

// The cases below reckon with these limits: an interval of 60000 ms plus a grace of 30000 ms, so a
// wait becomes a violation only after 90 s; the memory bound is 50000 KiB.
std::string start(const std::string& reconcile = "off", bool known = false) {
  return R"({"t":0,"kind":"start","check_interval_ms":60000,"grace_ms":30000,"rss_bound_kib":50000,"reconcile":")" +
         reconcile + R"(","reconcile_known":)" + (known ? "true" : "false") + "}\n";
}

// guest0001's device, authorised from the start, online with an IP and
// holding session 1001 from t=2 s.
std::string onlineWithSession() {
  // Reconciliation stays off in journals built on this, since start() is called with its defaults.
  // The raw string ends in a newline because callers append whole lines to it.
  return start() +
         R"({"t":0,"kind":"auth","mac":"02:5a:00:00:01:00","client":"guest0001","on":true,"cause":"start"}
{"t":0,"kind":"device","mac":"02:5a:00:00:01:00","online":true,"ip":"10.20.0.2"}
{"t":2000,"kind":"session","mac":"02:5a:00:00:01:00","id":1001,"change":"added"}
)";
}

// The fields come without their braces: a time of 5000 and "kind":"end" make
// {"t":5000,"kind":"end"}. Callers append lines in order of time; equal times are fine, as in the
// replaced session's two lines at 5000 ms.
std::string at(std::int64_t t, const std::string& rest) {
  return R"({"t":)" + std::to_string(t) + "," + rest + "}\n";
}

std::string drop(std::int64_t t, const std::string& cause) {
  return at(t,
            R"("kind":"auth","mac":"02:5a:00:00:01:00","client":"guest0001","on":false,"cause":")" +
                cause + "\"");
}
std::string kicked(std::int64_t t) {
  return at(t, R"("kind":"session","mac":"02:5a:00:00:01:00","id":1001,"change":"kicked")");
}
// A window takes two calls with the same name, on and then off; without the second it stays open
// to the end of the journal.
std::string fault(std::int64_t t, const std::string& name, bool on) {
  return at(t, R"("kind":"fault","name":")" + name + R"(","on":)" + (on ? "true" : "false"));
}
std::string end(std::int64_t t) { return at(t, R"("kind":"end")"); }

// The rules come back in the checker's order with repeats kept, so a comparison also fails when
// one breach is reported twice.
std::vector<std::string> rulesBroken(const std::string& journal) {
  std::istringstream in(journal);
  const ChaosCheck check = checkChaosJournal(in);
  // Without this, a journal rejected for a slip in its text could yield no violations and pass the
  // cases that expect none.
  EXPECT_TRUE(check.readable) << check.error;
  std::vector<std::string> rules;
  for (const auto& v : check.violations) rules.push_back(v.rule);
  return rules;
}

using Rules = std::vector<std::string>;

TEST(ChaosCheckTest, RevocationByEvent) {
  struct Case {
    const char* name;
    std::string journal;
    Rules broken;
  };
  // The limit is 90 s after the later of the drop and the router's return. A drop at 10 s gives
  // 100 s, so a kick at 110 s is late; a return at 200 s gives 290 s, so a kick at 250 s is in
  // time. With overlapping faults the return is at 250 s and the limit 340 s; counted from 100 s,
  // the kick at 300 s would be late. The last case leaves session 1002 in place for 180 s.
  const std::vector<Case> cases{
      {"kicked within the interval",
       onlineWithSession() + drop(10000, "event") + kicked(15000) + end(300000),
       {}},
      {"never kicked", onlineWithSession() + drop(10000, "event") + end(300000), {"revocation"}},
      // A second login replaced session 1001 with 1002: kicking 1002 is enough.
      {"its session replaced, the new one kicked",
       onlineWithSession() +
           at(5000, R"("kind":"session","mac":"02:5a:00:00:01:00","id":1002,"change":"added")") +
           at(5000, R"("kind":"session","mac":"02:5a:00:00:01:00","id":1001,"change":"replaced")") +
           drop(10000, "event") +
           at(15000, R"("kind":"session","mac":"02:5a:00:00:01:00","id":1002,"change":"kicked")") +
           end(300000),
       {}},
      {"kicked too late",
       onlineWithSession() + drop(10000, "event") + kicked(110000) + end(300000),
       {"revocation"}},
      // Dead router from 5 s to 200 s: the interval counts from its return.
      {"router dead, kicked soon after it returned",
       onlineWithSession() + fault(5000, "router_dead", true) + drop(10000, "event") +
           fault(200000, "router_dead", false) + kicked(250000) + end(400000),
       {}},
      {"router dead, not kicked after it returned",
       onlineWithSession() + fault(5000, "router_dead", true) + drop(10000, "event") +
           fault(200000, "router_dead", false) + end(400000),
       {"revocation"}},
      // Two overlapping windows: the router is back only when both end.
      {"overlapping faults",
       onlineWithSession() + fault(5000, "router_dead", true) + fault(6000, "router_lying", true) +
           drop(10000, "event") + fault(100000, "router_dead", false) +
           fault(250000, "router_lying", false) + kicked(300000) + end(400000),
       {}},
      // Dropped by the list alone: only kick reconciliation would kick it.
      {"dropped by the list, reconcile off",
       onlineWithSession() + drop(10000, "list") + end(300000),
       {}},
      {"given again after the kick",
       onlineWithSession() + drop(10000, "event") + kicked(15000) +
           at(120000, R"("kind":"session","mac":"02:5a:00:00:01:00","id":1002,"change":"added")") +
           end(300000),
       {"revocation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rulesBroken(c.journal), c.broken);
  }
}

TEST(ChaosCheckTest, RevocationWithoutEventOnlyInKickMode) {
  // There is no device line, so the authorisation rule, which needs a device online with an IP,
  // stays out of these journals. Each case adds its own start(), as the mode differs.
  const std::string held =
      R"({"t":0,"kind":"auth","mac":"02:5a:00:00:01:00","client":"guest0001","on":true,"cause":"start"}
{"t":2000,"kind":"session","mac":"02:5a:00:00:01:00","id":1001,"change":"added"}
)";
  const std::string body = held + drop(10000, "expiry");
  struct Case {
    const char* name;
    std::string journal;
    Rules broken;
    bool notApplicable;
  };
  // An expiry at 10 s sets the limit at 100 s, so a kick at 70 s is in time. A list drop starts no
  // clock until a client list is answered: an answer at 100 s gives a limit of 190 s. That journal
  // also holds the expiry drop, yet a single violation is expected for the session.
  const std::vector<Case> cases{
      {"kick mode, not kicked", start("kick", true) + body + end(300000), {"revocation"}, false},
      {"kick mode, kicked", start("kick", true) + body + kicked(70000) + end(300000), {}, false},
      {"kick mode, the brake held it",
       start("kick", true) + body + at(20000, R"("kind":"brake","text":"held")") + end(300000),
       {},
       false},
      {"agent without the setting", start("kick", false) + body + end(300000), {}, true},
      // Dropped from the list: the agent can know only from a list answer.
      {"kick mode, list drop, no list answered since",
       start("kick", true) + held + drop(11000, "list") + end(300000),
       {},
       false},
      {"kick mode, list drop, answered since, not kicked",
       start("kick", true) + body + drop(11000, "list") + at(100000, R"("kind":"sync","ok":true)") +
           end(300000),
       {"revocation"},
       false},
      {"report mode", start("report", true) + body + end(300000), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.journal);
    const ChaosCheck check = checkChaosJournal(in);
    Rules rules;
    for (const auto& v : check.violations) rules.push_back(v.rule);
    EXPECT_EQ(rules, c.broken);
    const std::string report = chaosReport(check);
    // Compared both ways: the note must appear where the rule cannot apply and be absent
    // elsewhere. The search depends on the report's exact wording.
    EXPECT_EQ(report.find("kick-mode rules not applicable") != std::string::npos, c.notApplicable)
        << report;
  }
}

TEST(ChaosCheckTest, Authorisation) {
  // Authorised from 0 s but online with an IP only from 1 s; the later of the two counts, so the
  // limit is 91 s.
  const std::string authorised =
      start() +
      R"({"t":0,"kind":"auth","mac":"02:5a:00:00:01:00","client":"guest0001","on":true,"cause":"start"}
{"t":1000,"kind":"device","mac":"02:5a:00:00:01:00","online":true,"ip":"10.20.0.2"}
)";
  const std::string added =
      R"("kind":"session","mac":"02:5a:00:00:01:00","id":1001,"change":"added")";
  struct Case {
    const char* name;
    std::string journal;
    Rules broken;
  };
  // A session at 61 s meets the 91 s limit. With the portal back at 150 s the limit moves to 240
  // s, so a session at 200 s passes. After a missed event only a sync that is ok and not stale
  // starts the clock: the stale answer at 8 s and the failed one at 9 s do not, while a plain ok
  // at 8 s gives a limit of 98 s.
  const std::vector<Case> cases{
      {"authenticated at the next check", authorised + at(61000, added) + end(300000), {}},
      {"never authenticated", authorised + end(300000), {"authorisation"}},
      {"online without an IP",
       start() +
           R"({"t":0,"kind":"auth","mac":"02:5a:00:00:01:00","client":"guest0001","on":true,"cause":"start"}
{"t":1000,"kind":"device","mac":"02:5a:00:00:01:00","online":true}
)" + end(300000),
       {}},
      {"portal dead: counted from its return",
       authorised + fault(2000, "portal_slow", true) + fault(150000, "portal_slow", false) +
           at(200000, added) + end(300000),
       {}},
      // A router that lies about kicks still takes portal logins.
      {"router lying, nothing",
       authorised + fault(2000, "router_lying", true) + end(300000),
       {"authorisation"}},
      {"portal back, still nothing",
       authorised + fault(2000, "portal_dead", true) + fault(150000, "portal_dead", false) +
           end(300000),
       {"authorisation"}},
      // Added while the broker link was down: the agent learns of it from
      // the next client-list answer only.
      {"missed event, no list answered since",
       start() +
           R"({"t":1000,"kind":"device","mac":"02:5a:00:00:01:00","online":true,"ip":"10.20.0.2"}
{"t":5000,"kind":"auth","mac":"02:5a:00:00:01:00","client":"guest0001","on":true,"cause":"missed_event"}
)" + at(8000, R"("kind":"sync","ok":true,"stale":true)") +
           at(9000, R"("kind":"sync","ok":false)") + end(300000),
       {}},
      {"missed event, a list answered since",
       start() +
           R"({"t":1000,"kind":"device","mac":"02:5a:00:00:01:00","online":true,"ip":"10.20.0.2"}
{"t":5000,"kind":"auth","mac":"02:5a:00:00:01:00","client":"guest0001","on":true,"cause":"missed_event"}
)" + at(8000, R"("kind":"sync","ok":true)") +
           end(300000),
       {"authorisation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rulesBroken(c.journal), c.broken);
  }
}

TEST(ChaosCheckTest, ForeignKick) {
  // What makes this device foreign is that no auth line in the journal names its address; its
  // session is an ordinary one.
  const std::string printer =
      start() + at(1000, R"("kind":"session","mac":"02:5a:ff:ff:ff:01","id":900,"change":"added")");
  EXPECT_EQ(
      rulesBroken(
          printer +
          at(5000, R"("kind":"session","mac":"02:5a:ff:ff:ff:01","id":900,"change":"kicked")") +
          end(10000)),
      Rules{"foreign kick"});
  EXPECT_EQ(
      rulesBroken(
          printer +
          at(5000, R"("kind":"session","mac":"02:5a:ff:ff:ff:01","id":900,"change":"ended")") +
          end(10000)),
      Rules{});
  // A device the cloud once authorised is not foreign, whatever its case.
  EXPECT_EQ(
      rulesBroken(
          onlineWithSession() + drop(3000, "event") +
          at(4000, R"("kind":"session","mac":"02:5A:00:00:01:00","id":1001,"change":"kicked")") +
          end(10000)),
      Rules{});
}

TEST(ChaosCheckTest, TheAgentItself) {
  struct Case {
    const char* name;
    std::string journal;
    Rules broken;
  };
  // Both samples of the second case exceed the 50000 KiB bound, yet one entry is expected, so a
  // lasting overrun does not fill the report.
  const std::vector<Case> cases{
      {"memory within the bound",
       start() + at(1000, R"("kind":"rss","kib":40000)") + end(2000),
       {}},
      {"memory beyond the bound, reported once",
       start() + at(1000, R"("kind":"rss","kib":60000)") + at(1500, R"("kind":"rss","kib":61000)") +
           end(2000),
       {"agent"}},
      {"the agent ended",
       start() + at(1000, R"("kind":"agent_exit","status":"exit status 1")") + end(2000),
       {"agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rulesBroken(c.journal), c.broken);
  }
}

TEST(ChaosCheckTest, FiguresOfARun) {
  std::istringstream in(onlineWithSession() + fault(5000, "router_dead", true) +
                        drop(10000, "event") + fault(40000, "router_dead", false) + kicked(52000) +
                        end(100000));
  const ChaosCheck check = checkChaosJournal(in);
  EXPECT_TRUE(check.clean());
  EXPECT_EQ(check.figures.revocations, 1);
  // The router returns at 40 s, after the drop at 10 s, so the kick at 52 s counts as 12 s and not
  // 42 s.
  EXPECT_EQ(check.figures.slowestRevocationMs, 12000);
  EXPECT_EQ(check.figures.authorisations, 1);
  EXPECT_EQ(check.figures.faults.at("router_dead"), 1);
  EXPECT_NE(chaosReport(check).find("clean"), std::string::npos);
}

TEST(ChaosCheckTest, UnreadableJournals) {
  // In turn: text that is not JSON, a line without its time, and a second end line whose time goes
  // back from 5000 to 4000 ms.
  for (const std::string& journal :
       {std::string("not json\n"), std::string(R"({"kind":"start"})") + "\n",
        start() + at(5000, R"("kind":"end")") + at(4000, R"("kind":"end")")}) {
    std::istringstream in(journal);
    const ChaosCheck check = checkChaosJournal(in);
    EXPECT_FALSE(check.readable) << journal;
    // An unreadable journal must fail clean() even with an empty list of violations, or a run that
    // was never judged would pass.
    EXPECT_FALSE(check.clean());
  }
}

}  // namespace
}  // namespace sim
