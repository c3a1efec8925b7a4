// The agent's metrics in the Prometheus text exposition format: counters by
// outcome, gauges of the table and the broker, the times of the last
// successful sync, check and event, and the check's duration. No label
// carries a MAC, a name or an address: the series stay few and fixed.
//
// The table's figures come from the caller (see metrics_server.h); the rest
// from the agent's thread-safe parts. May be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "agent.h"
#include "ctl/status_answer.h"

namespace nas {

// `figures`: the table's, if ever counted; `stale` when they are the last
// ones counted rather than counted for this scrape.
std::string metricsText(Agent& agent, const std::optional<TableFigures>& figures, bool stale);

}  // namespace nas
