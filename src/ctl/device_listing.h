// The control socket's answer to "devices": every live device (or those a
// list of MACs and client names picks), with MAC, client name, online, auth,
// IP, expiry in local time and the seconds left; never the password.
//
// The table is held once, only to copy the shown fields into one packed
// buffer (waiting for it at most kListingPatience); the answer is formatted afterwards, in pieces
// handed to a sink, so that a query at 100,000 devices neither holds the table while it writes nor
// builds the whole answer in memory. May be called from any thread outside a transaction.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_table.h"

namespace nas {

inline constexpr std::chrono::milliseconds kListingPatience{2000};

// Takes the next piece of the answer; false when the reader is gone (the
// listing stops).
using AnswerSink = std::function<bool(std::string_view piece)>;

// Writes {"devices":[...],"unmatched":[...]} to `sink`. With `picks`, a
// device is shown when its MAC equals one byte for byte or its client name
// equals one with A-Z folded; "unmatched" lists the picks that showed
// nothing.
enum class Listing { kWritten, kReaderGone, kTableHeld };
Listing listDevices(DeviceTable& table, const std::vector<std::string>& picks,
                    const AnswerSink& sink);

}  // namespace nas
