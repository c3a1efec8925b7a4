/*
 * Remembers MACs whose authorisation went, through a sync, an event or an expiry, and sorts the
 * router's sessions without a record into revoked, held and unknown. synced() takes in what a
 * client list dropped and either marks it revoked or holds it back when the list looks wrong;
 * looked() looks up each session and, in kick mode, names those to kick. Entries come in only
 * through put() and leave only through erase(), which keeps entries_, byAge_, clients_ and
 * heldCount_ in step. note() must follow each change, under the same lock, as authorisedAgain()
 * returns early while kept_ is zero.
 */
#include "router/revoked_macs.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/ascii.h"
#include "platform/log.h"
#include "router/mac_address.h"

namespace nas {
namespace {

// A whole MAC address as its 12 hexadecimal digits in lower case (behind a
// byte no MAC text holds, so that no other text can equal it); any other
// text as it stands.
std::string identityOf(std::string_view mac) {
  if (!isWholeMacAddress(mac)) return std::string(mac);
  std::string digits(1, '\0');
  // Drops the separators: 00-1A-2B-3C-4D-5E and 001a.2b3c.4d5e both become the NUL and
  // 001a2b3c4d5e.
  for (char c : mac)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return digits;
}

std::string_view clientOf(const std::vector<std::string_view>& clients, std::size_t i) {
  // A list of names shorter than the MACs' is allowed; the rest get an empty name, which
  // interned() turns into null.
  return i < clients.size() ? clients[i] : std::string_view();
}

}  // namespace

RevokedMacs::RevokedMacs(AgentStats& stats, Options options)
    : stats_(stats), options_(std::move(options)) {}

void RevokedMacs::put(std::string_view mac, std::string_view client, State state, RevokedBy cause) {
  std::string identity = identityOf(mac);
  auto at = entries_.find(identity);
  // A MAC revoked anew starts afresh, with a new age, state and cause; erase() also takes a held
  // one off heldCount_.
  if (at != entries_.end()) erase(at);
  while (!byAge_.empty() && entries_.size() >= options_.most)
    erase(entries_.find(byAge_.begin()->second));
  const std::uint64_t order = nextOrder_++;
  // Copied here, before the move below empties it.
  byAge_.emplace(order, identity);
  if (state == State::kHeld) ++heldCount_;
  entries_.emplace(std::move(identity),
                   Entry{std::string(mac), interned(client), state, cause, options_.now(), order});
}

// Entries of one client share one string, and clients_ holds it only weakly, so the entries alone
// keep it alive.
std::shared_ptr<const std::string> RevokedMacs::interned(std::string_view client) {
  if (client.empty()) return nullptr;
  auto at = clients_.find(client);
  if (at != clients_.end()) {
    if (auto held = at->second.lock()) return held;
    clients_.erase(at);
  }
  auto text = std::make_shared<const std::string>(client);
  clients_.emplace(*text, text);
  return text;
}

void RevokedMacs::erase(std::unordered_map<std::string, Entry>::iterator at) {
  // Callers may pass the result of a find() as it is; a MAC not kept changes nothing.
  if (at == entries_.end()) return;
  if (at->second.state == State::kHeld) --heldCount_;
  // The last entry of its client takes the name along.
  if (at->second.client && at->second.client.use_count() == 1) clients_.erase(*at->second.client);
  byAge_.erase(at->second.order);
  entries_.erase(at);
}

void RevokedMacs::forgetOld() {
  const Clock::time_point now = options_.now();
  while (!byAge_.empty()) {
    auto at = entries_.find(byAge_.begin()->second);
    // Each put() gives order and time together, so the first entry young enough ends the look.
    // Held entries age out too.
    if (now - at->second.since < options_.keepFor) break;
    erase(at);
  }
}

void RevokedMacs::note() {
  kept_.store(entries_.size(), std::memory_order_relaxed);
  stats_.reconcileHeld.store(heldCount_ > 0 ? 1 : 0, std::memory_order_relaxed);
}

void RevokedMacs::synced(const std::vector<std::string>& dropped, std::size_t heldBefore,
                         std::size_t listed,
                         const std::function<bool(std::string_view mac)>& stillHeld,
                         std::optional<std::int64_t> answeredCode,
                         const std::vector<std::string_view>& droppedClients) {
  std::lock_guard<std::mutex> lock(mutex_);
  forgetOld();
  // What the list stores again is no longer revoked nor held.
  for (auto at = entries_.begin(); at != entries_.end();) {
    auto next = std::next(at);
    // Asked with the mutex held, so `stillHeld` must not call back into this object.
    if (stillHeld(at->second.mac)) erase(at);
    at = next;
  }
  // An empty list never lets held drops go, whatever the table held.
  const bool empty = listed == 0 && (heldBefore > 0 || heldCount_ > 0);
  // Multiplied out to stay in whole numbers. With a limit of 20 % and 50 devices before, 10 drops
  // give 1000 against 1000 and pass, while 11 give 1100 and are held, if kBrakeLeastDrops is
  // reached.
  const bool tooMany = dropped.size() >= kBrakeLeastDrops &&
                       dropped.size() * 100 > options_.maxDropPercent * heldBefore;
  if (answeredCode || empty || tooMany) {
    for (std::size_t i = 0; i < dropped.size(); ++i)
      put(dropped[i], clientOf(droppedClients, i), State::kHeld, RevokedBy::kSync);
    // Drops held by an earlier sync count too, so the reason is renewed even when this list
    // dropped nothing.
    if (heldCount_ > 0) {
      heldWhy_ = answeredCode ? "the client list was answered with code " +
                                    std::to_string(*answeredCode) + ", not a list"
                 : empty ? "the client list held no device at all"
                         : "the client list dropped " + std::to_string(dropped.size()) + " of " +
                               std::to_string(heldBefore) + " devices, more than " +
                               std::to_string(options_.maxDropPercent) + " %";
      if (options_.mode != ReconcileMode::kOff && options_.line) options_.line(heldTextLocked());
    }
  } else {
    // This list lacks the held drops too: they go.
    for (auto& [identity, entry] : entries_)
      if (entry.state == State::kHeld) entry.state = State::kRevoked;
    // The states were changed in place, past erase(), so the count is set here; the new drops go
    // in as revoked and do not raise it.
    heldCount_ = 0;
    heldWhy_.clear();
    for (std::size_t i = 0; i < dropped.size(); ++i)
      put(dropped[i], clientOf(droppedClients, i), State::kRevoked, RevokedBy::kSync);
  }
  note();
}

void RevokedMacs::revoked(std::string_view mac, RevokedBy cause, std::string_view client) {
  std::lock_guard<std::mutex> lock(mutex_);
  put(mac, client, State::kRevoked, cause);
  note();
}

void RevokedMacs::authorisedAgain(std::string_view mac) {
  if (kept_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  erase(entries_.find(identityOf(mac)));
  note();
}

// Gives the MACs a client lost other than by an event, held ones included.
std::vector<std::string> RevokedMacs::lostOfClient(std::string_view client) const {
  std::vector<std::string> macs;
  if (kept_.load(std::memory_order_relaxed) == 0) return macs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [identity, entry] : entries_)
      if (entry.cause != RevokedBy::kEvent && entry.client &&
          equalsIgnoringAsciiCase(*entry.client, client))
        macs.push_back(entry.mac);
  }
  std::sort(macs.begin(), macs.end());
  return macs;
}

RevokedMacs::Look RevokedMacs::looked(const std::vector<std::string>& sessionsWithoutRecord,
                                      const std::function<bool(std::string_view mac)>& skip) {
  Look look;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetOld();
    for (const std::string& mac : sessionsWithoutRecord) {
      auto at = entries_.empty() ? entries_.end() : entries_.find(identityOf(mac));
      if (at == entries_.end()) {
        ++look.counts.unknown;
        continue;
      }
      // A held MAC is only counted, as a later sync may store it again.
      if (at->second.state == State::kHeld) {
        ++look.counts.held;
        continue;
      }
      switch (at->second.cause) {
        case RevokedBy::kSync:
          ++look.counts.bySync;
          break;
        case RevokedBy::kEvent:
          ++look.counts.byEvent;
          break;
        case RevokedBy::kExpiry:
          ++look.counts.byExpiry;
          break;
      }
      // The counts above are taken before the limit: with 5 revoked sessions and maxKicks 2, 5 are
      // counted and at most 2 named. `skip` may be empty.
      if (options_.mode == ReconcileMode::kKick && look.toKick.size() < options_.maxKicks &&
          !(skip && skip(mac))) {
        look.toKick.push_back(mac);
        // An empty name is pushed where no client is known, so that both lists keep the same
        // indexes.
        look.toKickClients.push_back(at->second.client ? *at->second.client : std::string());
      }
    }
    note();
    // Only a change from the last look writes a line, so a steady state is not repeated.
    const bool changed = !(lastCounts_ == look.counts);
    lastCounts_ = look.counts;
    if (changed && options_.mode != ReconcileMode::kOff)
      line = "router sessions without a record: " + std::to_string(look.counts.revoked()) +
             " revoked (" + std::to_string(look.counts.bySync) + " by sync, " +
             std::to_string(look.counts.byEvent) + " by event, " +
             std::to_string(look.counts.byExpiry) + " by expiry), " +
             std::to_string(look.counts.unknown) + " unknown, " + std::to_string(look.counts.held) +
             " held by the brake";
  }
  stats_.routerSessionsRevoked.store(look.counts.revoked(), std::memory_order_relaxed);
  stats_.routerSessionsUnknown.store(look.counts.unknown, std::memory_order_relaxed);
  // Written after the lock is released, unlike the line in synced().
  if (!line.empty() && options_.line) options_.line(line);
  return look;
}

bool RevokedMacs::holding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldCount_ > 0;
}

std::string RevokedMacs::heldText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldCount_ > 0 ? heldTextLocked() : std::string();
}

// Reads heldCount_ and heldWhy_, so the caller holds the mutex.
std::string RevokedMacs::heldTextLocked() const {
  return "revocations held: " + std::to_string(heldCount_) + " MACs dropped by a sync (" +
         heldWhy_ + ") are not revoked until a later sync lacks them too";
}

}  // namespace nas
