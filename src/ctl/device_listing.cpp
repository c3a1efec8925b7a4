/*
 * Lists devices as JSON in two phases. copyShownFields filters the table inside one transaction
 * and packs the wanted texts into a single string, with a PackedRow of offsets and lengths for
 * each device. listDevices then works from that copy alone, cutting the texts out again,
 * formatting them and passing pieces to the sink. pickUsed links the phases: picks that matched
 * nothing are listed after the devices.
 */
#include "ctl/device_listing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ctl/wall_time_text.h"
#include "devices/expiry.h"
#include "platform/json/json_writer.h"

namespace nas {
namespace {

// Answers are written in pieces of about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;

// One device's shown fields, its texts in the shared buffer one after the
// other: MAC, name, IP, expiry.
struct PackedRow {
  // An offset into Copy::texts, not a pointer, so it stays valid when that string grows and moves.
  // With 32 bits, the texts together have to stay below 4 GiB.
  std::uint32_t start;
  std::uint32_t macBytes;
  std::uint32_t nameBytes;
  std::uint32_t ipBytes;
  std::uint32_t expiryBytes;
  bool online;
  bool auth;
};

// Only A-Z change; bytes of other letters, such as UTF-8 accents, are compared as they are.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Copy {
  std::string texts;
  std::vector<PackedRow> rows;
  // One flag for each pick, at the same index as in the caller's list.
  std::vector<bool> pickUsed;
};

void append(Copy& copy, std::string_view key, const DeviceView& device) {
  // The start is read before the texts are added. The order of the append below must match the
  // order in which listDevices cuts them out.
  PackedRow row{static_cast<std::uint32_t>(copy.texts.size()),
                static_cast<std::uint32_t>(key.size()),
                static_cast<std::uint32_t>(device.Name.size()),
                static_cast<std::uint32_t>(device.IP.size()),
                static_cast<std::uint32_t>(device.ExpiredAt.size()),
                device.Online,
                device.Auth};
  copy.texts.append(key).append(device.Name).append(device.IP).append(device.ExpiredAt);
  copy.rows.push_back(row);
}

std::optional<Copy> copyShownFields(DeviceTable& table, const std::vector<std::string>& picks) {
  Copy copy;
  copy.pickUsed.assign(picks.size(), false);
  // Each text maps to a list of indexes because picks may repeat or fold to the same name: "Bob"
  // and "bob" at 0 and 1 give byName["bob"] = {0, 1}, and both are marked by one device.
  std::unordered_map<std::string, std::vector<std::size_t>> byMac;
  std::unordered_map<std::string, std::vector<std::size_t>> byName;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    byMac[picks[i]].push_back(i);
    byName[folded(picks[i])].push_back(i);
  }
  std::string scratch;
  const std::optional<bool> copied =
      table.tryUpdate("control: devices", kListingPatience, [&](DeviceTable::Transaction& tx) {
        tx.visitAll([&](std::string_view key, const DeviceView& device) {
          if (!picks.empty()) {
            bool shown = false;
            if (auto mac = byMac.find(std::string(key)); mac != byMac.end()) {
              for (std::size_t i : mac->second) copy.pickUsed[i] = true;
              shown = true;
            }
            // The name is looked up even after a MAC match, so that a device picked by both its
            // MAC and its name marks both picks as used.
            scratch = folded(device.Name);
            if (auto name = byName.find(scratch); name != byName.end()) {
              for (std::size_t i : name->second) copy.pickUsed[i] = true;
              shown = true;
            }
            if (!shown) return;
          }
          append(copy, key, device);
        });
        return true;
      });
  if (!copied) return std::nullopt;
  return copy;
}

// The expiry's local time and seconds left; most devices of one client share
// one expiry text, so the last one is remembered.
class ExpiryReader {
 public:
  void appendMembers(std::string& out, std::string_view expiredAt) {
    // The remembered result includes a failed parse: lastUnix_ is then empty, and the same text
    // gives null again without another attempt.
    if (expiredAt != lastText_) {
      lastText_.assign(expiredAt);
      lastUnix_ = parseExpiryUnix(expiredAt);
      if (lastUnix_) lastLocal_ = localTimeText(std::chrono::system_clock::from_time_t(*lastUnix_));
    }
    out += ",\"expires\":";
    if (!lastUnix_) {
      out += "null,\"seconds_left\":null";
      return;
    }
    json::appendQuoted(out, lastLocal_);
    out += ",\"seconds_left\":";
    // An expiry already past shows 0: one 30 seconds ago would give -30.
    out += std::to_string(std::max<std::int64_t>(0, *lastUnix_ - now_));
  }

 private:
  // Read once when the reader is made, so all rows of a listing count from the same moment,
  // however slowly the client takes the pieces.
  const std::int64_t now_ = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  std::string lastText_;
  std::optional<std::int64_t> lastUnix_;
  std::string lastLocal_;
};

}  // namespace

Listing listDevices(DeviceTable& table, const std::vector<std::string>& picks,
                    const AnswerSink& sink) {
  const std::optional<Copy> copied = copyShownFields(table, picks);
  if (!copied) return Listing::kTableHeld;
  const Copy& copy = *copied;
  ExpiryReader expiry;
  std::string piece = "{\"devices\":[";
  // The size is tested only after a whole row, so a piece can run past kPieceBytes; the spare 4096
  // bytes leave room for that last row.
  piece.reserve(kPieceBytes + 4096);
  bool first = true;
  for (const PackedRow& row : copy.rows) {
    std::string_view texts = copy.texts;
    std::size_t at = row.start;
    // Cuts off the next text and moves on, so the four calls below must keep the order MAC, name,
    // IP, expiry. With a start of 100 and a 17-byte MAC, the name begins at 117.
    auto next = [&](std::size_t bytes) {
      std::string_view text = texts.substr(at, bytes);
      at += bytes;
      return text;
    };
    const std::string_view mac = next(row.macBytes);
    const std::string_view name = next(row.nameBytes);
    const std::string_view ip = next(row.ipBytes);
    const std::string_view expiredAt = next(row.expiryBytes);
    if (!first) piece += ',';
    first = false;
    piece += "{\"mac\":";
    json::appendQuoted(piece, mac);
    piece += ",\"name\":";
    json::appendQuoted(piece, name);
    piece += row.online ? ",\"online\":true" : ",\"online\":false";
    piece += row.auth ? ",\"auth\":true" : ",\"auth\":false";
    piece += ",\"ip\":";
    json::appendQuoted(piece, ip);
    expiry.appendMembers(piece, expiredAt);
    piece += '}';
    if (piece.size() >= kPieceBytes) {
      if (!sink(piece)) return Listing::kReaderGone;
      // `first` stays false, so the next piece opens with a comma. A piece is no JSON document by
      // itself; only all of them joined are.
      piece.clear();
    }
  }
  piece += "],\"unmatched\":[";
  bool firstUnmatched = true;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (copy.pickUsed[i]) continue;
    if (!firstUnmatched) piece += ',';
    firstUnmatched = false;
    json::appendQuoted(piece, picks[i]);
  }
  piece += "]}";
  // The last piece goes out whatever its size, so even an empty listing calls the sink once.
  return sink(piece) ? Listing::kWritten : Listing::kReaderGone;
}

}  // namespace nas
