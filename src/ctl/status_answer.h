// The control socket's answer to "status": what the agent holds and has done
// since it started, as one JSON object (no line break). It names no
// password, access key, session key or login prefix.
//
// Reads the table in one short transaction and everything else from the
// agent's thread-safe parts; may be called from any thread outside a
// transaction.
#pragma once

#include <string>

#include "agent.h"

namespace nas {

std::string statusAnswer(Agent& agent);

// The table's figures, counted in one short transaction: what the status
// answer and the metrics show.
struct TableFigures {
  std::uint64_t devices = 0;
  std::uint64_t online = 0;
  std::uint64_t authenticated = 0;
  std::uint64_t expiringWithinHour = 0;
};
TableFigures countTable(DeviceTable& table);

}  // namespace nas
