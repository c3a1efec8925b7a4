// The authorisation check: refresh every device's flags from the router and
// authenticate at the portal each device that is online, has a known IP and
// is not authenticated.
//
// Runs on the main task at start-up and on scheduler tasks afterwards; two
// runs may overlap, meeting only in the table and the router session.
#pragma once

#include "agent.h"

namespace nas {

// Where the table stood when a check ended, and its portal requests.
struct CheckSummary {
  std::size_t devices = 0;         // live records when the portal work was collected
  std::size_t online = 0;          // of those, online
  std::size_t authenticated = 0;   // already authenticated then, or marked by the check
  std::size_t requestsSent = 0;    // portal requests started (and finished)
  std::size_t requestsFailed = 0;  // of those, failed at the transport level
  std::size_t devicesLeft = 0;     // not sent because the portal was given up
};

CheckSummary checkDeviceAuthStatus(Agent& agent);

}  // namespace nas
