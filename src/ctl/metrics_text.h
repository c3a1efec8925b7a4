// The agent's metrics in the Prometheus text exposition format: counters by
// outcome, gauges of the table and the broker, the times of the last
// successful sync, check and event, and the check's duration. No label
// carries a MAC, a name or an address: the series stay few and fixed.
//
// Reads the table in one short transaction; may be called from any thread
// outside a transaction.
#pragma once

#include <string>

#include "agent.h"

namespace nas {

std::string metricsText(Agent& agent);

}  // namespace nas
