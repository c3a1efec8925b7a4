/*
 * Turns the agent's JSON answers into text for a terminal. Each table function parses the answer,
 * makes one text per member with the small helpers, and then lines the texts up by their width in
 * characters. Names, reasons and other free texts pass through cell() first, so that a control
 * character can neither break a row nor upset the widths. Many members may be null or missing, and
 * the helpers put a word, "?" or "-" in their place. The --json form skips the tables and only has
 * its C1 characters escaped.
 */
#include "ctl/tool/answer_tables.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/duration_text.h"
#include "platform/json/json.h"
#include "platform/utf8.h"

namespace nas {
namespace {

// A text as one cell: control characters (C1 ones too, which a terminal may
// take for an escape sequence) would break the row; each shows as one "?".
std::string cell(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // The step is a whole character, not a byte: U+0085, two bytes in UTF-8, becomes one "?", and
    // a letter of several bytes is copied unbroken.
    const utf8::Character character = utf8::characterAt(text, at);
    if (character.control)
      shown.push_back('?');
    else
      shown.append(text.substr(at, character.length));
    at += character.length;
  }
  return shown;
}

// Columns measured in characters, not bytes, so that names in UTF-8 line up.
std::size_t width(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is C3 A9 and counts
  // as 1.
  std::size_t characters = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  return characters;
}

// A text already as wide as `to` or wider is written whole, without spaces after it; nothing is
// cut.
void pad(std::string& out, std::string_view text, std::size_t to) {
  out += text;
  for (std::size_t n = width(text); n < to; ++n) out += ' ';
}

// A missing member shows as "?", so that a figure the agent does not send is not mistaken for 0.
std::string number(const json::Value& value) { return value.present() ? value.text() : "?"; }

std::string lastSyncText(const json::Value& sync) {
  if (sync.kind() != json::Kind::kObject) return "none yet";
  // The texts compared here must stay the ones statusAnswer writes. An outcome that is none of the
  // three, "no answer" among them, falls to the last branch.
  const std::string outcome = sync.get("outcome").text();
  std::string text = sync.get("at").text() + ", ";
  if (outcome == "list stored")
    text += "code " + number(sync.get("code")) + ", " + number(sync.get("devices_stored")) +
            " devices stored";
  else if (outcome == "other code")
    text += "code " + number(sync.get("code")) + ", nothing stored";
  else if (outcome == "no code")
    text += "an answer without a code, table kept";
  else
    text += "no answer, table kept";
  return text;
}

std::string lastCheckText(const json::Value& check) {
  if (check.kind() != json::Kind::kObject) return "none yet";
  return check.get("at").text() + ", took " + number(check.get("took_ms")) + " ms, " +
         number(check.get("requests_sent")) + " portal requests sent (" +
         number(check.get("requests_failed")) + " failed), " + number(check.get("devices_left")) +
         " left over";
}

std::string brokerText(const json::Value& broker) {
  std::string text;
  if (broker.get("connected").kind() == json::Kind::kTrue)
    text = "connected since " + broker.get("connected_since").text();
  else
    text = "not connected";
  // Shown while connected too, since the last loss outlives a reconnection: "connected since ...;
  // last lost ... (network Error : EOF); 1 reconnections".
  if (broker.get("last_loss").kind() == json::Kind::kString)
    text += "; last lost " + broker.get("last_loss").text() + " (" +
            cell(broker.get("last_loss_reason").text()) + ")";
  text += "; " + number(broker.get("reconnections")) + " reconnections";
  return text;
}

// Only a JSON true counts as logged in; a missing member reads as "not logged in".
std::string routerText(const json::Value& router) {
  return std::string(router.get("logged_in").kind() == json::Kind::kTrue ? "logged in"
                                                                         : "not logged in") +
         ", " + number(router.get("logins")) + " logins, " +
         number(router.get("session_expired_repeats")) + " expired-key answers (10014)";
}

std::string skewText(const json::Value& skew) {
  // Null means that no skew has been measured, which is not the same as a measured 0. Positive
  // seconds mean this host is ahead, so -300 takes the "behind" ending.
  if (skew.kind() != json::Kind::kNumber) return "not measured yet";
  const std::int64_t seconds = skew.integer();
  if (seconds == 0) return "none (in step with the cloud service)";
  return durationText(std::chrono::seconds(seconds)) +
         (seconds > 0 ? " ahead of the cloud service" : " behind the cloud service");
}

std::string kicksText(const json::Value& kicks) {
  std::string text =
      number(kicks.get("done")) + " done, " + number(kicks.get("failed")) + " failed";
  // An agent from before pending kicks answers only the two.
  if (kicks.get("confirmed").present())
    text += "; " + number(kicks.get("confirmed")) + " confirmed by the router's list, " +
            number(kicks.get("still_listed")) + " still listed after a kick, " +
            number(kicks.get("given_up")) + " given up";
  return text;
}

std::string pendingKicksText(const json::Value& kicks) {
  std::string text;
  // Zero leaves out the "since" part, because pending_since is null then. When the member is
  // missing, statusTable drops this row again.
  if (kicks.get("pending").integer() == 0)
    text = "none";
  else
    text = number(kicks.get("pending")) + " (the oldest since " +
           kicks.get("pending_since").text() + ")";
  return text + "; " + number(kicks.get("awaiting_list")) + " kicked, awaiting the router's list";
}

// Lines up `rows` (the first one the header) in columns two spaces apart.
template <std::size_t kColumns>
std::string columns(const std::vector<std::array<std::string, kColumns>>& rows) {
  // Each width is that of the widest cell in its column, the header included, so all rows must be
  // known before the first is written.
  std::array<std::size_t, kColumns> widths{};
  for (const auto& row : rows)
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], width(row[c]));
  std::string out;
  for (const auto& row : rows) {
    // The last column gets no padding, so lines do not end in spaces. A column of MACs, 17
    // characters wide, is filled up to 19, header and all.
    for (std::size_t c = 0; c + 1 < kColumns; ++c) pad(out, row[c], widths[c] + 2);
    out += row[kColumns - 1];
    out += '\n';
  }
  return out;
}

std::string tableText(const json::Value& table) {
  // held_by is null while nobody holds the table.
  if (table.get("held_by").kind() != json::Kind::kString) return "free";
  return "held by " + cell(table.get("held_by").text()) + " since " + table.get("since").text() +
         " (" + number(table.get("held_ms")) + " ms)";
}

// The router's sessions without a record, and what the brake holds.
std::string routerSessionsText(const json::Value& sessions) {
  // An answer without this member leaves the row with its name and an empty value.
  if (sessions.kind() != json::Kind::kObject) return "";
  std::string text =
      number(sessions.get("revoked")) + " revoked, " + number(sessions.get("unknown")) +
      " unknown router sessions without a record (" + sessions.get("reconcile").text() + ")";
  const json::Value held = sessions.get("held");
  if (held.kind() == json::Kind::kString) text += "; " + cell(held.text());
  return text;
}

}  // namespace

std::string statusTable(std::string_view answer) {
  json::Value status = json::Value::parse(answer);
  // Null when the table was not free in time; the row then says so instead of showing counts.
  json::Value devices = status.get("devices");
  json::Value kicks = status.get("kicks");
  // The rows appear in this order. "version" must stay first, because the dry run row is put in
  // right behind it.
  std::vector<std::pair<std::string, std::string>> rows{
      {"version", status.get("version").text()},
      {"up", durationText(std::chrono::seconds(status.get("uptime_s").integer())) + " (since " +
                 status.get("started").text() + ")"},
      {"devices", devices.kind() != json::Kind::kObject
                      ? std::string("not counted: the table was not free within a second")
                      : number(devices.get("total")) + " (" + number(devices.get("online")) +
                            " online, " + number(devices.get("authenticated")) +
                            " authenticated, " + number(devices.get("expiring_within_hour")) +
                            " expiring within the hour)"},
      {"last sync", lastSyncText(status.get("last_sync"))},
      {"last check", lastCheckText(status.get("last_check"))},
      {"broker", brokerText(status.get("broker"))},
      {"router session", routerText(status.get("router"))},
      {"events handled", number(status.get("events_handled"))},
      {"kicks", kicksText(kicks)},
      {"pending kicks", pendingKicksText(kicks)},
      {"reconcile", routerSessionsText(status.get("router_sessions"))},
      {"clock skew", skewText(status.get("clock_skew_s"))},
      {"device table", tableText(status.get("table"))},
  };
  // An agent from before pending kicks has no such row.
  if (!kicks.get("pending").present())
    std::erase_if(rows, [](const auto& row) { return row.first == "pending kicks"; });
  // Present only in some answers; the row stands near the top so that the figures below it are
  // read in that light.
  if (json::Value dryRun = status.get("dry_run"); dryRun.kind() == json::Kind::kObject)
    rows.insert(rows.begin() + 1, {"dry run", "yes: no kick and no portal request is made (" +
                                                  number(dryRun.get("kicks")) + " kicks and " +
                                                  number(dryRun.get("portal_requests")) +
                                                  " portal requests written instead)"});
  // Measured once rows have been dropped or added. size() is enough here because the names are
  // plain ASCII; the longest, such as "router session", have 14 characters, so the values start
  // after 16.
  std::size_t nameWidth = 0;
  for (const auto& row : rows) nameWidth = std::max(nameWidth, row.first.size());
  std::string out;
  for (const auto& [name, value] : rows) {
    pad(out, name, nameWidth + 2);
    out += value;
    out += '\n';
  }
  return out;
}

std::string devicesTable(std::string_view answer) {
  constexpr std::size_t kColumns = 7;
  using Row = std::array<std::string, kColumns>;
  std::vector<Row> rows{{"MAC", "NAME", "ONLINE", "AUTH", "IP", "EXPIRES", "SECONDS LEFT"}};
  json::Value::parse(answer).get("devices").forEach([&](const json::Value& device) {
    const json::Value expires = device.get("expires");
    // The cells must follow the order of the header. A device without an address or expiry gets
    // "-", so that no column looks empty. An empty list leaves the header alone.
    rows.push_back({cell(device.get("mac").text()), cell(device.get("name").text()),
                    device.get("online").kind() == json::Kind::kTrue ? "yes" : "no",
                    device.get("auth").kind() == json::Kind::kTrue ? "yes" : "no",
                    device.get("ip").text().empty() ? "-" : cell(device.get("ip").text()),
                    expires.kind() == json::Kind::kString ? expires.text() : "-",
                    device.get("seconds_left").kind() == json::Kind::kNumber
                        ? device.get("seconds_left").text()
                        : "-"});
  });
  return columns(rows);
}

std::string kicksTable(std::string_view answer) {
  using Row = std::array<std::string, 5>;
  // The rows keep the agent's order, the oldest pending kick first.
  std::vector<Row> rows{{"MAC", "CLIENT", "SINCE", "TRIES", "REASON"}};
  json::Value::parse(answer).get("kicks").forEach([&](const json::Value& kick) {
    rows.push_back({cell(kick.get("mac").text()), cell(kick.get("client").text()),
                    cell(kick.get("since").text()), number(kick.get("tries")),
                    cell(kick.get("reason").text())});
  });
  return columns(rows);
}

std::string terminalSafeJson(std::string_view answer) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(answer.size());
  // Everything before this index is already in `out`; text between replacements is copied in one
  // piece.
  std::size_t plainFrom = 0;
  // Stops one byte early so that answer[at + 1] exists; an answer of no or one byte goes straight
  // to the last append.
  for (std::size_t at = 0; at + 1 < answer.size(); ++at) {
    // U+0080 to U+009F in UTF-8; a JSON text holds them only inside strings.
    const auto second = static_cast<unsigned char>(answer[at + 1]);
    // C2 leads U+0080 to U+00BF, and the second byte equals the code point. C2 A9 is the printable
    // U+00A9 and stays as it is.
    if (static_cast<unsigned char>(answer[at]) != 0xC2 || second < 0x80 || second > 0x9F) continue;
    out.append(answer.substr(plainFrom, at - plainFrom));
    out.append("\\u00");
    out.push_back(kHex[second >> 4]);
    out.push_back(kHex[second & 0x0F]);
    plainFrom = at + 2;
    // Steps over the second byte; the loop's own step takes the first.
    ++at;
  }
  // The rest after the last replacement, or the whole answer when there was none.
  out.append(answer.substr(plainFrom));
  return out;
}

}  // namespace nas
