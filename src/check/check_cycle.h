// The authorisation check: refresh every device's flags from the router and
// authenticate at the portal each device that is online, has a known IP and
// is not authenticated.
//
// Runs on the main task at start-up and on scheduler tasks afterwards; two
// runs may overlap, meeting only in the table and the router session.
#pragma once

#include "agent.h"

namespace nas {

// Where the table stood when a check ended.
struct CheckSummary {
  std::size_t devices = 0;
  std::size_t online = 0;
  std::size_t authenticated = 0;
  // The portal requests of the run: started, failed at the transport level,
  // and devices left unsent for the next check after the portal was given up.
  std::size_t requestsSent = 0;
  std::size_t requestsFailed = 0;
  std::size_t devicesLeft = 0;
};

CheckSummary checkDeviceAuthStatus(Agent& agent);

}  // namespace nas
