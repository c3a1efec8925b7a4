// The control socket's answer to "status": what the agent holds and has done
// since it started, as one JSON object (no line break). It names no
// password, access key, session key or login prefix.
//
// Reads the table in one short transaction, waiting for it at most
// kTablePatience (a table held longer, by an event's kicks on a slow router,
// leaves the counts out: what holds it is in the answer); everything else
// comes from the agent's thread-safe parts. May be called from any thread
// outside a transaction.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent.h"

namespace nas {

inline constexpr std::chrono::milliseconds kTablePatience{1000};

std::string statusAnswer(Agent& agent);

// The control socket's answer to "kicks": {"kicks":[{"mac":...,"client":...,
// "reason":...,"since":"...","tries":N},...]}, the pending kicks oldest
// first (see pending_kicks.h).
std::string pendingKicksAnswer(const PendingKicks& kicks);

// The table's figures, counted in one short transaction: what the status
// answer and the metrics show; nothing when the table was not free within
// `patience`.
struct TableFigures {
  std::uint64_t devices = 0;
  std::uint64_t online = 0;
  std::uint64_t authenticated = 0;
  std::uint64_t expiringWithinHour = 0;
};
std::optional<TableFigures> countTable(DeviceTable& table,
                                       std::chrono::milliseconds patience = kTablePatience);

// {"held_by":"...","since":"...","held_ms":N}, or {"held_by":null}.
std::string tableHolderJson(const DeviceTable& table);

}  // namespace nas
