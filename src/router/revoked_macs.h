// What the agent knows of the router's sessions that have no record in the
// device table: the MACs it held in this run and lost (revoked: to a sync
// whose list no longer had them, to an event, or to the record's expiry),
// the drops of a sync held back by the brake, and, at each check, how many
// sessions are revoked (by cause) or unknown (never held: another system or
// a person authenticated them).
//
// The brake: a sync whose list (code 200) holds no device at all while the
// table held some, or would drop at least kBrakeLeastDrops devices and more
// than the configured percentage of those the table held, has its drops
// held: they are not revoked until a later successful sync that is not
// itself held lacks them too (one that lists them again lets them go back).
//
// MACs are compared as 48-bit addresses where the text is a whole MAC
// address, else byte for byte. At most kMostRevokedMacs revoked or held MACs
// are kept (beyond, the oldest is forgotten), each for at most
// kKeepRevokedFor. Memory only: a restart forgets them.
//
// Has internal synchronization and may be safely shared by all threads.
// Not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/agent_stats.h"
#include "core/config.h"

namespace nas {

inline constexpr std::size_t kMostRevokedMacs = 100000;
inline constexpr std::chrono::hours kKeepRevokedFor{7 * 24};
inline constexpr std::size_t kBrakeLeastDrops = 20;

enum class RevokedBy { kSync, kEvent, kExpiry };

class RevokedMacs {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    ReconcileMode mode = ReconcileMode::kOff;
    std::size_t maxDropPercent = kDefaultReconcileMaxDrop;
    std::size_t maxKicks = kDefaultReconcileMaxKicks;
    std::size_t most = kMostRevokedMacs;
    Clock::duration keepFor = kKeepRevokedFor;
    // Replaceable in tests.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Where the report and brake lines go (plainErrorLine() by default).
    std::function<void(const std::string&)> line;
  };

  // `stats` carries the figures to the operator's views.
  RevokedMacs(AgentStats& stats, Options options);
  RevokedMacs(const RevokedMacs&) = delete;
  RevokedMacs& operator=(const RevokedMacs&) = delete;

  ReconcileMode mode() const { return options_.mode; }

  // A successful sync (code 200) swapped in a list of `listed` devices over
  // a table of `heldBefore` records; `dropped` are the MACs the table held
  // and no longer holds, `stillHeld` says whether a revoked or held MAC has
  // a record now. Call it inside the swap's transaction.
  // `answeredCode` is the code of an answer other than 200, which brings no
  // list: its drops are held as the brake's. `droppedClients`, when given,
  // holds the client of each of `dropped`, in the same order.
  void synced(const std::vector<std::string>& dropped, std::size_t heldBefore, std::size_t listed,
              const std::function<bool(std::string_view mac)>& stillHeld,
              std::optional<std::int64_t> answeredCode = std::nullopt,
              const std::vector<std::string_view>& droppedClients = {});

  // The MAC, a device of `client`, was lost otherwise than to a sync.
  void revoked(std::string_view mac, RevokedBy cause, std::string_view client = {});
  // The MAC is authorised again (an event or a sync stored it). Costs
  // nothing while nothing is kept.
  void authorisedAgain(std::string_view mac);

  // The MACs of `client` (its name with A-Z folded) lost otherwise than to
  // an event: to a sync whose list lacked them (held by the brake or not)
  // or to their expiry, in byte order. An event of the client arriving
  // after such a loss still drops them. Costs nothing while nothing is kept.
  std::vector<std::string> lostOfClient(std::string_view client) const;

  struct Counts {
    std::size_t bySync = 0;
    std::size_t byEvent = 0;
    std::size_t byExpiry = 0;
    std::size_t unknown = 0;
    std::size_t held = 0;  // sessions whose MAC the brake holds
    std::size_t revoked() const { return bySync + byEvent + byExpiry; }
    bool operator==(const Counts&) const = default;
  };
  struct Look {
    Counts counts;
    // In kick mode, the revoked sessions' MACs to kick (at most maxKicks,
    // in the order the router listed them), and beside each the client
    // whose device it was (empty when not known).
    std::vector<std::string> toKick;
    std::vector<std::string> toKickClients;
  };
  // A check's look at the router's sessions that have no record in the
  // table (their MAC texts as the router wrote them). `skip` says whether a
  // MAC is already being kicked otherwise (a pending kick). Writes the
  // report line when the counts changed (report and kick modes).
  Look looked(const std::vector<std::string>& sessionsWithoutRecord,
              const std::function<bool(std::string_view mac)>& skip = {});

  // Whether drops are held, and the line that says so (empty when none).
  bool holding() const;
  std::string heldText() const;

 private:
  enum class State { kRevoked, kHeld };
  struct Entry {
    std::string mac;
    std::shared_ptr<const std::string> client;  // interned: one text a client
    State state = State::kRevoked;
    RevokedBy cause = RevokedBy::kSync;
    Clock::time_point since;
    std::uint64_t order = 0;
  };

  // Under mutex_.
  void put(std::string_view mac, std::string_view client, State state, RevokedBy cause);
  void erase(std::unordered_map<std::string, Entry>::iterator at);
  std::shared_ptr<const std::string> interned(std::string_view client);
  void forgetOld();
  void note();
  std::string heldTextLocked() const;

  AgentStats& stats_;
  const Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // by identity
  std::map<std::uint64_t, std::string> byAge_;      // order -> identity
  // The client names the entries hold, each once however many of its
  // devices are kept (a name may be kilobytes long).
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::weak_ptr<const std::string>, TextHash, std::equal_to<>>
      clients_;
  std::uint64_t nextOrder_ = 0;
  std::size_t heldCount_ = 0;
  std::string heldWhy_;
  Counts lastCounts_{};  // none before the first check
  std::atomic<std::size_t> kept_{0};
};

}  // namespace nas
