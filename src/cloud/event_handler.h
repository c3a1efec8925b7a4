// Handling one change event of the cloud service: a client's complete
// current MAC list. Devices the client no longer lists are kicked off the
// router and removed; the listed ones are stored afresh.
//
// Called on the MQTT client's one handler thread, one message at a time.
#pragma once

#include <string>
#include <string_view>

#include "agent.h"

namespace nas {

void messagePubHandler(Agent& agent, std::string_view payload);

// The payload as the received-message line shows it: the value of every
// top-level "password" member replaced by a fixed mask.
std::string maskedPayloadText(std::string_view payload);

inline constexpr std::string_view kPasswordMask = "\"********\"";

}  // namespace nas
