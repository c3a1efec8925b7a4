/*
 * Keeps records of kicks whose effect is not yet known and flights of kicks now running, both
 * keyed by a MAC's identity. A kick goes from started() to ended(), which may file a record;
 * judge() then erases the record or opens a new flight for it. byAge_ holds one row per record in
 * order of first filing, so the size bound and the age limit both work from its front. One mutex
 * guards it all, and noteSize() must follow each change of the maps, since the authorisation calls
 * skip the lock while tracked_ is zero.
 */
#include "router/pending_kicks.h"

#include <algorithm>
#include <cstdio>

#include "core/duration_text.h"
#include "platform/json/json.h"
#include "platform/log.h"
#include "router/mac_address.h"

namespace nas {
namespace {

constexpr const char* kAwaitingReason = "kicked; the router's next list will tell";
constexpr const char* kStillListed = "the router still lists its session after the kick";

// One device, however its MAC is written: the 48 bits of a whole MAC
// address as 12 lower-case digits (which no other text can be), else the
// text itself.
const std::string& nameOf(const PendingKicks::ClientName& client) {
  static const std::string kNone;
  return client ? *client : kNone;
}

std::string identityOf(std::string_view mac) {
  if (const std::optional<std::uint64_t> bits = macAddressBits(mac)) {
    char digits[16];
    // Padded with zeros to 12 digits, so 00:00:00:00:00:01 becomes 000000000001; with its NUL that
    // fits the 16 bytes.
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(*bits));
    return digits;
  }
  return std::string(mac);
}

}  // namespace

PendingKicks::PendingKicks(AgentStats& stats, Options options)
    : stats_(stats), options_(std::move(options)) {}

void PendingKicks::noteSize() {
  tracked_.store(records_.size() + inFlight_.size(), std::memory_order_relaxed);
}

PendingKicks::Record& PendingKicks::recordFor(const std::string& identity, const std::string& mac,
                                              const ClientName& client) {
  // A record already there keeps its since, order and tries, so that kicking again does not make
  // it younger; a null client does not wipe a known one.
  auto found = records_.find(identity);
  if (found != records_.end()) {
    found->second.mac = mac;
    if (client) found->second.client = client;
    return found->second;
  }
  // Room is made before the insert: with most = 2 and two records kept, the older goes and the
  // third comes in.
  while (records_.size() >= options_.most && !byAge_.empty()) {
    const std::string oldest = byAge_.begin()->second;
    const Record& dropped = records_.at(oldest);
    // Written before erase(), which destroys the record that `dropped` refers to.
    plainErrorLine("pending kick of MAC " + dropped.mac + " (client " + nameOf(dropped.client) +
                   ") dropped: more than " + std::to_string(options_.most) +
                   " kicks pending; it was " +
                   (dropped.awaitingList ? std::string("awaiting the router's list")
                                         : "pending (" + dropped.reason + ")") +
                   " for " +
                   durationText(std::chrono::duration_cast<std::chrono::seconds>(options_.now() -
                                                                                 dropped.since)));
    stats_.kicksGivenUp.fetch_add(1, std::memory_order_relaxed);
    erase(oldest);
  }
  Record& record = records_[identity];
  record.mac = mac;
  record.client = client;
  record.sinceWall = options_.wallNow();
  record.since = options_.now();
  record.lastTry = record.since;
  record.order = nextOrder_++;
  byAge_.emplace(record.order, identity);
  return record;
}

// Takes the record and its byAge_ row together, because other methods look up identities from
// byAge_ with records_.at(), which throws on a missing one. Flights are left alone.
void PendingKicks::erase(const std::string& identity) {
  auto found = records_.find(identity);
  if (found == records_.end()) return;
  byAge_.erase(found->second.order);
  records_.erase(found);
}

// True when the MAC was authorised again while in flight.
bool PendingKicks::endFlight(const std::string& identity) {
  auto flight = inFlight_.find(identity);
  if (flight == inFlight_.end()) return false;
  const bool again = flight->second.authorisedAgain;
  // Kicks of one MAC can overlap: with a count of 2 the first end leaves 1 and the flag in place,
  // so the second end sees the authorisation too.
  if (--flight->second.count <= 0) inFlight_.erase(flight);
  return again;
}

void PendingKicks::started(const std::string& mac) {
  std::lock_guard lock(mutex_);
  Flight& flight = inFlight_[identityOf(mac)];
  ++flight.count;
  flight.mac = mac;
  noteSize();
}

void PendingKicks::ended(const std::string& mac, const ClientName& client,
                         const KickResult& result) {
  std::lock_guard lock(mutex_);
  const std::string identity = identityOf(mac);
  // endFlight() stands first so that it runs for each outcome; behind the || it could be skipped
  // and the flight left open. A record from an earlier failed kick goes as well.
  if (endFlight(identity) || result.outcome == KickResult::Outcome::kNotSearched ||
      result.outcome == KickResult::Outcome::kDryRun) {
    erase(identity);
    noteSize();
    return;
  }
  Record& record = recordFor(identity, mac, client);
  ++record.tries;
  // The time of the end, since a list asked for before it may still show the session as it was
  // before the kick.
  record.lastTry = options_.now();
  record.awaitingList = result.outcome == KickResult::Outcome::kKicked;
  record.reason = record.awaitingList ? kAwaitingReason : result.reason;
  noteSize();
}

void PendingKicks::notStarted(const std::string& mac, const ClientName& client,
                              const std::string& reason) {
  std::lock_guard lock(mutex_);
  const std::string identity = identityOf(mac);
  // Another kick of this MAC may be in flight and the MAC authorised since; a record filed now
  // would have it kicked again.
  if (auto flight = inFlight_.find(identity);
      flight != inFlight_.end() && flight->second.authorisedAgain)
    return;
  Record& record = recordFor(identity, mac, client);
  record.lastTry = options_.now();
  record.awaitingList = false;
  record.reason = reason;
  noteSize();
}

// Closes the flight judge() opened and leaves age and tries as they were. If the record has gone
// meanwhile, say pushed out by the bound, none is made.
void PendingKicks::notRetried(const std::string& mac, const std::string& reason) {
  std::lock_guard lock(mutex_);
  const std::string identity = identityOf(mac);
  if (endFlight(identity)) {
    erase(identity);
  } else if (auto found = records_.find(identity); found != records_.end()) {
    found->second.reason = reason;
    found->second.lastTry = options_.now();
  }
  noteSize();
}

// A running kick cannot be called back, so its flight is only flagged and its end then files
// nothing. The caller holds the mutex and calls noteSize().
void PendingKicks::forget(std::string_view mac) {
  const std::string identity = identityOf(mac);
  erase(identity);
  if (auto flight = inFlight_.find(identity); flight != inFlight_.end())
    flight->second.authorisedAgain = true;
}

void PendingKicks::authorisedAgain(std::string_view mac) {
  if (tracked_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  forget(mac);
  noteSize();
}

void PendingKicks::authorisedAgain(const std::vector<std::string_view>& macs) {
  if (tracked_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  for (std::string_view mac : macs) forget(mac);
  noteSize();
}

// `storedAgain` must not call back into this object, as the mutex is not recursive.
void PendingKicks::authorisedAgainWhere(
    const std::function<bool(std::string_view mac)>& storedAgain) {
  if (tracked_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  // Erased after the loop, as erasing inside it would invalidate the iterator the loop stands on.
  std::vector<std::string> again;
  for (const auto& [identity, record] : records_)
    if (storedAgain(record.mac)) again.push_back(identity);
  for (auto& [identity, flight] : inFlight_)
    if (!flight.authorisedAgain && storedAgain(flight.mac)) flight.authorisedAgain = true;
  for (const std::string& identity : again) erase(identity);
  noteSize();
}

void PendingKicks::giveUpOldLocked() {
  const Clock::time_point now = options_.now();
  // Oldest first: the first one young enough ends the look.
  while (!byAge_.empty()) {
    const std::string identity = byAge_.begin()->second;
    const Record& record = records_.at(identity);
    if (now - record.since < options_.giveUpAfter) break;
    // Stops, since the loop looks only at the front row: going on would meet the same record
    // without end.
    if (inFlight_.count(identity) != 0) break;  // its kick's end decides
    plainErrorLine(
        "pending kick of MAC " + record.mac + " (client " + nameOf(record.client) +
        ") given up after " +
        durationText(std::chrono::duration_cast<std::chrono::seconds>(now - record.since)) +
        " and " + std::to_string(record.tries) + " tries: " +
        (record.awaitingList ? std::string("no authenticated-user list came") : record.reason) +
        "; end its session at the router by hand if it has one");
    stats_.kicksGivenUp.fetch_add(1, std::memory_order_relaxed);
    erase(identity);
  }
  noteSize();
}

void PendingKicks::giveUpOld() {
  std::lock_guard lock(mutex_);
  giveUpOldLocked();
}

// Picks the records to judge, marks those with a row in the list, then erases or claims each. A
// body that yields no rows confirms them all, so the caller must pass only a successful answer.
std::vector<PendingKicks::Kick> PendingKicks::judge(std::string_view body,
                                                    Clock::time_point askedAt) {
  std::lock_guard lock(mutex_);
  lastJudged_ = std::max(lastJudged_, askedAt);
  giveUpOldLocked();
  std::vector<Kick> again;
  if (records_.empty()) return again;
  // Which of the set the list shows; a row's MAC read only while something
  // is to be judged.
  std::unordered_map<std::string, bool> shown;
  // Strictly earlier: a list asked for at the very moment a kick ended does not judge it. A MAC in
  // flight is left out so that it is not claimed twice.
  for (const auto& [identity, record] : records_)
    if (record.lastTry < askedAt && inFlight_.count(identity) == 0) shown.emplace(identity, false);
  if (shown.empty()) return again;
  std::string scratch;
  json::get(body, "Data.data").forEach([&](const json::Value& row) {
    auto found = shown.find(identityOf(row.get("mac").textView(&scratch)));
    if (found != shown.end()) found->second = true;
  });
  for (const auto& [identity, listed] : shown) {
    Record& record = records_.at(identity);
    if (!listed) {
      // A kick that had failed counts here too, once its session is gone from the list.
      stats_.kicksConfirmed.fetch_add(1, std::memory_order_relaxed);
      erase(identity);
      continue;
    }
    if (record.awaitingList) {
      stats_.kicksStillListed.fetch_add(1, std::memory_order_relaxed);
      record.awaitingList = false;
      record.reason = kStillListed;
    }
    // Opened under the same lock, so a second list cannot claim the MAC before its kick begins.
    // The caller must not call started() for it: the count would be 2 and one ended() would leave
    // the flight open.
    Flight& flight = inFlight_[identity];
    ++flight.count;
    flight.mac = record.mac;
    again.push_back({record.mac, record.client});
  }
  std::sort(again.begin(), again.end(), [](const Kick& a, const Kick& b) { return a.mac < b.mac; });
  noteSize();
  return again;
}

bool PendingKicks::hasWork() const {
  std::lock_guard lock(mutex_);
  // A first kick still in flight has no record and does not count.
  return !records_.empty();
}

PendingKicks::Clock::time_point PendingKicks::lastJudged() const {
  std::lock_guard lock(mutex_);
  return lastJudged_;
}

PendingKicks::Figures PendingKicks::figures() const {
  std::lock_guard lock(mutex_);
  Figures figures;
  for (const auto& [order, identity] : byAge_) {
    const Record& record = records_.at(identity);
    if (record.awaitingList) {
      ++figures.awaiting;
      continue;
    }
    // byAge_ runs oldest first, so only the first pending record, met while the count is still 0,
    // sets the time.
    if (figures.pending++ == 0) figures.oldestPendingSince = record.sinceWall;
  }
  return figures;
}

std::vector<PendingKicks::Entry> PendingKicks::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> entries;
  for (const auto& [order, identity] : byAge_) {
    const Record& record = records_.at(identity);
    if (!record.awaitingList)
      entries.push_back(
          {record.mac, nameOf(record.client), record.reason, record.sinceWall, record.tries});
  }
  return entries;
}

}  // namespace nas
