// The revocations not yet known to have taken: every MAC whose kick did not
// succeed (pending: it is kicked again), and every MAC kicked since the
// router's last authenticated-user list (awaiting that list: a router may
// answer a kick with success and keep the session).
//
// The first authenticated-user list asked for after a MAC's last kick ended
// judges it: a MAC the list shows (compared as 48-bit addresses where both
// texts are whole MAC addresses, else byte for byte) is kicked again; one it
// does not show is done ("confirmed"). A MAC that an event or a sync stores
// again (authorised again) leaves the set, and a kick of it in flight then
// leaves nothing behind. At most kMostPendingKicks MACs are kept (beyond,
// the oldest is dropped with a plain line); one still there after
// kGiveUpPendingAfter is given up with a plain line. Memory only: a restart
// forgets them.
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
#include "router/kick_mac.h"

namespace nas {

inline constexpr std::size_t kMostPendingKicks = 100000;
inline constexpr std::chrono::hours kGiveUpPendingAfter{24};

class PendingKicks {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  struct Options {
    std::size_t most = kMostPendingKicks;
    Clock::duration giveUpAfter = kGiveUpPendingAfter;
    // Replaceable in tests.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<WallClock::time_point()> wallNow = [] { return WallClock::now(); };
  };

  // `stats` counts confirmed, still listed and given-up kicks.
  explicit PendingKicks(AgentStats& stats) : PendingKicks(stats, Options{}) {}
  PendingKicks(AgentStats& stats, Options options);
  PendingKicks(const PendingKicks&) = delete;
  PendingKicks& operator=(const PendingKicks&) = delete;

  // A client's name, held once for all of its MACs.
  using ClientName = std::shared_ptr<const std::string>;

  // A MAC to kick, and the client whose device it was.
  struct Kick {
    std::string mac;
    ClientName client;
  };

  // A kick of `mac` starts now.
  void started(const std::string& mac);
  // How a started kick ended: kicked (awaits the next list), failed or
  // stopped (pending, with the result's reason), not searched or a dry run
  // (forgotten: no kick was or can be made for it).
  void ended(const std::string& mac, const ClientName& client, const KickResult& result);
  // A MAC whose kick was never started: pending with `reason`.
  void notStarted(const std::string& mac, const ClientName& client, const std::string& reason);
  // A MAC claimed by judge() whose kick was never started.
  void notRetried(const std::string& mac, const std::string& reason);

  // The MAC is authorised again (an event or a sync stored it): it leaves
  // the set. Costs nothing while the set is empty.
  void authorisedAgain(std::string_view mac);
  void authorisedAgain(const std::vector<std::string_view>& macs);
  // The batch form for a sync that swaps in a whole table: every MAC of the
  // set, and every one whose kick is in flight, for which `storedAgain`
  // (its MAC text as kicked) says yes is authorised again. `storedAgain` is
  // asked under this set's lock (it may look into a table transaction: the
  // set never waits for the table). Costs nothing while the set is empty.
  void authorisedAgainWhere(const std::function<bool(std::string_view mac)>& storedAgain);

  // Judges the MACs whose last kick ended before `askedAt` against the rows
  // of a successful authenticated-user list (`body`, rows at Data.data)
  // asked for then. Returns those to kick again, in ascending byte order of
  // MACs, each already started (in flight): the caller kicks each, then says
  // ended(), or notRetried() for one it did not start.
  std::vector<Kick> judge(std::string_view body, Clock::time_point askedAt);

  // Gives up the MACs pending for longer than the bound (plain lines).
  void giveUpOld();

  // Whether any MAC is pending or awaiting a list.
  bool hasWork() const;
  // When a list was last judged (the epoch before the first).
  Clock::time_point lastJudged() const;

  struct Figures {
    std::size_t pending = 0;   // to be kicked again
    std::size_t awaiting = 0;  // kicked, awaiting the next list
    std::optional<WallClock::time_point> oldestPendingSince;
  };
  Figures figures() const;

  struct Entry {
    std::string mac;
    std::string client;
    std::string reason;
    WallClock::time_point since;
    std::uint32_t tries = 0;  // kicks started for it
  };
  // The pending MACs (not those awaiting a list), oldest first.
  std::vector<Entry> pending() const;

 private:
  struct Record {
    std::string mac;
    ClientName client;
    std::string reason;
    WallClock::time_point sinceWall;
    std::uint32_t tries = 0;
    Clock::time_point since;
    // When its last kick ended, or it was noted; the lists asked for after
    // it judge it.
    Clock::time_point lastTry;
    bool awaitingList = false;
    std::uint64_t order = 0;
  };
  struct Flight {
    int count = 0;
    bool authorisedAgain = false;
    std::string mac;  // as kicked
  };

  // Under mutex_.
  Record& recordFor(const std::string& identity, const std::string& mac, const ClientName& client);
  void erase(const std::string& identity);
  void giveUpOldLocked();
  bool endFlight(const std::string& identity);
  void forget(std::string_view mac);
  void noteSize();

  AgentStats& stats_;
  const Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;  // by identity (see .cpp)
  std::map<std::uint64_t, std::string> byAge_;       // order -> identity
  std::unordered_map<std::string, Flight> inFlight_;
  std::uint64_t nextOrder_ = 0;
  Clock::time_point lastJudged_{};
  // Records and flights, readable without the mutex.
  std::atomic<std::size_t> tracked_{0};
};

}  // namespace nas
