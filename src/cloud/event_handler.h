// Handling one change event of the cloud service: a client's complete
// current MAC list. Devices the client no longer lists are kicked off the
// router and removed; the listed ones are stored afresh, within the bounds of
// client_list_sync.h.
//
// Called on the MQTT client's one handler thread, one message at a time.
#pragma once

#include <string_view>

#include "agent.h"

namespace nas {

void messagePubHandler(Agent& agent, std::string_view payload);

}  // namespace nas
