/*
 * Checks the four text views against exact expected strings, so a changed space, word or row order
 * fails a case. The status cases start from a quiet agent's answer: Members holds the JSON
 * fragments that vary, statusAnswer joins them into one answer, and the local statusTable builds
 * the expected text from default rows with a case's own rows put in. The kicks, devices and
 * terminal cases write out their input and expected text in full.
 */
#include "ctl/tool/answer_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nas {
namespace {

// The members of a status answer, a quiet agent's unless a case sets them.
struct Members {
  // Each member is raw JSON pasted into the answer unquoted, so the text null becomes a JSON null
  // and an object brings its own braces. A case names only the members it changes, in the order
  // declared here; the rest keep these defaults.
  std::string devices = R"({"total":3,"online":2,"authenticated":1,"expiring_within_hour":0})";
  std::string lastSync = "null";
  std::string lastCheck = "null";
  std::string broker =
      R"({"connected":false,"connected_since":null,"last_loss":null,"last_loss_reason":null,)"
      R"("losses":0,"reconnections":0})";
  std::string router = R"({"logged_in":false,"logins":0,"session_expired_repeats":0})";
  // Seconds, positive when the host's clock is ahead: 300 is shown as 5 min ahead, -3725 as 1 h 2
  // min 5 s behind. Null means not measured, unlike 0, which is shown as in step.
  std::string skew = "null";
  std::string table = R"({"held_by":null})";
  std::string sessions = R"({"revoked":0,"unknown":0,"reconcile":"off","held":null})";
  std::string kicks =
      R"({"done":4,"failed":1,"confirmed":3,"still_listed":1,"given_up":0,"pending":0,)"
      R"("pending_since":null,"awaiting_list":0})";
};

// A status answer as the agent writes it.
std::string statusAnswer(const Members& m) {
  // The uptime of 3725 s is 3600 + 120 + 5, hence the 1 h 2 min 5 s in the expected "up" row.
  return R"({"version":"1.0.0","started":"2026-12-17 09:30:05","uptime_s":3725,"devices":)" +
         m.devices + R"(,"last_sync":)" + m.lastSync + R"(,"last_check":)" + m.lastCheck +
         R"(,"broker":)" + m.broker + R"(,"router":)" + m.router +
         R"(,"events_handled":12,"kicks":)" + m.kicks + R"(,"router_sessions":)" + m.sessions +
         R"(,"clock_skew_s":)" + m.skew + R"(,"table":)" + m.table + "}";
}

// The status table with `rows` in the place of the quiet agent's.
std::string statusTable(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Rows in the order the view must print them. The values mirror the defaults in Members and the
  // fixed figures in statusAnswer, so a default changed in one place has to change in the other.
  std::vector<std::pair<std::string, std::string>> all{
      {"version", "1.0.0"},
      {"up", "1 h 2 min 5 s (since 2026-12-17 09:30:05)"},
      {"devices", "3 (2 online, 1 authenticated, 0 expiring within the hour)"},
      {"last sync", "none yet"},
      {"last check", "none yet"},
      {"broker", "not connected; 0 reconnections"},
      {"router session", "not logged in, 0 logins, 0 expired-key answers (10014)"},
      {"events handled", "12"},
      {"kicks",
       "4 done, 1 failed; 3 confirmed by the router's list, 1 still listed after a kick, "
       "0 given up"},
      {"pending kicks", "none; 0 kicked, awaiting the router's list"},
      {"reconcile", "0 revoked, 0 unknown router sessions without a record (off)"},
      {"clock skew", "not measured yet"},
      {"device table", "free"},
  };
  // Replaces values by row name and leaves the order as it is. A name that matches no row changes
  // nothing and is not reported, so a new row has to be added to the list above first.
  for (const auto& [name, value] : rows)
    for (auto& row : all)
      if (row.first == name) row.second = value;
  // The value (none) marks a row that must be absent, as pending kicks is for the older agent.
  std::erase_if(all, [](const auto& row) { return row.second == "(none)"; });
  // Values start at column 17: the longest names, such as "router session" with 14 characters, get
  // two spaces and "up" gets 14. A name may have at most 16 characters, because the unsigned
  // subtraction would wrap to a huge count.
  std::string out;
  for (const auto& [name, value] : all)
    out += name + std::string(16 - name.size(), ' ') + value + "\n";
  return out;
}

TEST(StatusTableTest, EachAnswerAsAlignedLines) {
  struct Case {
    const char* label;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  // In the last sync cases a null code alone does not settle the wording: the outcome tells an
  // answer without a code from no answer at all. The broker case puts a line break in the loss
  // reason, which must come out as a question mark, or the forged text would start a line of its
  // own.
  const std::vector<Case> cases{
      {"a quiet agent", statusAnswer({}), {}},
      {"the table not counted",
       statusAnswer({.devices = "null"}),
       {{"devices", "not counted: the table was not free within a second"}}},
      {"a list stored",
       statusAnswer(
           {.lastSync =
                R"({"at":"2026-12-17 10:00:00","outcome":"list stored","code":200,"devices_stored":17})"}),
       {{"last sync", "2026-12-17 10:00:00, code 200, 17 devices stored"}}},
      {"another code",
       statusAnswer(
           {.lastSync =
                R"({"at":"2026-12-17 10:00:00","outcome":"other code","code":500,"devices_stored":0})"}),
       {{"last sync", "2026-12-17 10:00:00, code 500, nothing stored"}}},
      {"no code",
       statusAnswer(
           {.lastSync =
                R"({"at":"2026-12-17 10:00:00","outcome":"no code","code":null,"devices_stored":0})"}),
       {{"last sync", "2026-12-17 10:00:00, an answer without a code, table kept"}}},
      {"no answer",
       statusAnswer(
           {.lastSync =
                R"({"at":"2026-12-17 10:00:00","outcome":"no answer","code":null,"devices_stored":0})"}),
       {{"last sync", "2026-12-17 10:00:00, no answer, table kept"}}},
      {"a check",
       statusAnswer(
           {.lastCheck =
                R"({"at":"2026-12-17 10:01:00","took_ms":1234,"requests_sent":40,"requests_failed":3,"devices_left":2})"}),
       {{"last check",
         "2026-12-17 10:01:00, took 1234 ms, 40 portal requests sent (3 failed), 2 left over"}}},
      {"broker connected after a loss",
       statusAnswer(
           {.broker =
                R"({"connected":true,"connected_since":"2026-12-17 10:02:00","last_loss":"2026-12-17 10:01:50","last_loss_reason":"network Error : EOF\nforged","losses":1,"reconnections":1})"}),
       {{"broker",
         "connected since 2026-12-17 10:02:00; last lost 2026-12-17 10:01:50 (network Error : "
         "EOF?forged); 1 reconnections"}}},
      {"router logged in",
       statusAnswer({.router = R"({"logged_in":true,"logins":2,"session_expired_repeats":5})"}),
       {{"router session", "logged in, 2 logins, 5 expired-key answers (10014)"}}},
      {"host ahead",
       statusAnswer({.skew = "300"}),
       {{"clock skew", "5 min ahead of the cloud service"}}},
      {"host behind",
       statusAnswer({.skew = "-3725"}),
       {{"clock skew", "1 h 2 min 5 s behind the cloud service"}}},
      {"in step",
       statusAnswer({.skew = "0"}),
       {{"clock skew", "none (in step with the cloud service)"}}},
      {"kicks pending",
       statusAnswer({.kicks = R"({"done":4,"failed":1,"confirmed":3,"still_listed":1,)"
                              R"("given_up":2,"pending":5,"pending_since":"2026-12-17 09:40:00",)"
                              R"("awaiting_list":7})"}),
       {{"kicks",
         "4 done, 1 failed; 3 confirmed by the router's list, 1 still listed after a "
         "kick, 2 given up"},
        {"pending kicks",
         "5 (the oldest since 2026-12-17 09:40:00); 7 kicked, awaiting the "
         "router's list"}}},
      // An agent from before pending kicks: the two figures, no row of them.
      {"an older agent",
       statusAnswer({.kicks = R"({"done":4,"failed":1})"}),
       {{"kicks", "4 done, 1 failed"}, {"pending kicks", "(none)"}}},
      {"table held",
       statusAnswer(
           {.table = R"({"held_by":"event: kicks","since":"2026-12-17 10:03:00","held_ms":2500})"}),
       {{"device table", "held by event: kicks since 2026-12-17 10:03:00 (2500 ms)"}}},
      {"sessions without a record, drops held",
       statusAnswer({.sessions = R"({"revoked":3,"unknown":1,"reconcile":"kick",)"
                                 R"("held":"revocations held: 30 MACs dropped"})"}),
       {{"reconcile",
         "3 revoked, 1 unknown router sessions without a record (kick); "
         "revocations held: 30 MACs dropped"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The qualified name calls the function under test; the plain one finds the helper in this
    // unnamed namespace, which hides it.
    EXPECT_EQ(nas::statusTable(c.answer), statusTable(c.rows));
  }
}

TEST(KicksTableTest, EachPendingKickAsAlignedColumns) {
  EXPECT_EQ(nas::kicksTable(R"({"kicks":[]})"), "MAC  CLIENT  SINCE  TRIES  REASON\n");
  // The raw strings need the json delimiter: the first reason ends in a parenthesis followed by a
  // quote, which would close a plain raw string. Reason stands before since in the JSON but is the
  // last column, so the columns do not follow the member order.
  const std::string answer =
      R"json({"kicks":[{"mac":"02:00:00:00:00:a1","client":"alice",)json"
      R"json("reason":"session search failed (x)","since":"2026-12-17 09:40:00","tries":2},)json"
      R"json({"mac":"02:00:00:00:00:b1","client":"bob\nforged","reason":"not started",)json"
      R"json("since":"2026-12-17 09:41:00","tries":0}]})json";
  EXPECT_EQ(nas::kicksTable(answer),
            "MAC                CLIENT      SINCE                TRIES  REASON\n"
            "02:00:00:00:00:a1  alice       2026-12-17 09:40:00  2      session search failed (x)\n"
            "02:00:00:00:00:b1  bob?forged  2026-12-17 09:41:00  0      not started\n");
}

TEST(DevicesTableTest, EachAnswerAsAlignedColumns) {
  struct Case {
    const char* label;
    std::string answer;
    std::string expected;
  };
  // An empty ip and a null expires or seconds_left are shown as a dash, and the unmatched name
  // carol must not appear. In the UTF-8 case the name column is 9 wide for two?lines plus a gap of
  // 2, so the 4 characters of the accented name are followed by 7 spaces; counting its 5 bytes
  // would give 6.
  const std::vector<Case> cases{
      {"no devices", R"({"devices":[],"unmatched":[]})",
       "MAC  NAME  ONLINE  AUTH  IP  EXPIRES  SECONDS LEFT\n"},
      {"two devices",
       R"({"devices":[{"mac":"02:00:00:00:00:a1","name":"alice","online":true,"auth":true,"ip":"10.0.0.1","expires":"2026-12-18 09:00:00","seconds_left":3600},)"
       R"({"mac":"02:00:00:00:00:b1","name":"bob","online":false,"auth":false,"ip":"","expires":null,"seconds_left":null}],"unmatched":["carol"]})",
       "MAC                NAME   ONLINE  AUTH  IP        EXPIRES              SECONDS LEFT\n"
       "02:00:00:00:00:a1  alice  yes     yes   10.0.0.1  2026-12-18 09:00:00  3600\n"
       "02:00:00:00:00:b1  bob    no      no    -         -                    -\n"},
      // Columns count characters, not bytes; a control character would
      // break the row.
      {"names in UTF-8 and with a line break",
       R"({"devices":[{"mac":"m1","name":"Jos\u00e9","online":true,"auth":false,"ip":"","expires":null,"seconds_left":null},)"
       R"({"mac":"m2","name":"two\nlines","online":false,"auth":true,"ip":"","expires":null,"seconds_left":null}],"unmatched":[]})",
       "MAC  NAME       ONLINE  AUTH  IP  EXPIRES  SECONDS LEFT\n"
       "m1   Jos\xc3\xa9       yes     no    -   -        -\n"
       "m2   two?lines  no      yes   -   -        -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(devicesTable(c.answer), c.expected);
  }
}

TEST(TerminalSafeJsonTest, OnlyC1ControlsAreEscaped) {
  // U+0080 and U+009F are the two ends of the escaped range. U+00A0 begins with the same byte C2,
  // so the second byte has to decide. A lone C2 at the end of the text has no second byte and must
  // pass unchanged. One literal is split before 31mb because a hex escape takes in all hex digits
  // that follow it.
  const struct {
    std::string answer, shown;
  } cases[] = {
      {R"({"name":"plain"})", R"({"name":"plain"})"},
      // U+009B is a one-character CSI to some terminals; U+0085 a line end.
      {"{\"name\":\"a\xC2\x9B"
       "31mb\xC2\x85\"}",
       R"({"name":"a\u009b31mb\u0085"})"},
      {"{\"name\":\"\xC2\x80\xC2\x9F\"}", R"({"name":"\u0080\u009f"})"},
      // Printable characters around them stay as they are: U+00A0, U+00E9.
      {"{\"name\":\"\xC2\xA0Jos\xC3\xA9\"}", "{\"name\":\"\xC2\xA0Jos\xC3\xA9\"}"},
      {"\xC2", "\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafeJson(c.answer), c.shown) << c.answer;
}

}  // namespace
}  // namespace nas
