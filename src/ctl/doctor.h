// nas-agent --doctor: whether each peer can be reached with the settings, in
// the order start-up meets them (cloud, router, broker, portal), one line
// each, without changing anything anywhere: the client list is fetched and
// counted but not stored, the router is logged in to and asked its two lists
// (never a kick), the broker gets CONNECT, SUBSCRIBE and DISCONNECT, and the
// portal only a TCP connection and its TLS handshake (no request, no
// credential).
//
// Each line comes within kDoctorLineLimit (a peer that has not answered by
// then is reported so, and left), the whole within four times that. No
// secret is written: errors are the transport's texts, which never carry a
// query or a header.
//
// Runs on the main thread instead of the agent; the process ends after it.
#pragma once

#include <chrono>

#include "core/config.h"

namespace nas {

inline constexpr std::chrono::seconds kDoctorLineLimit{10};

// Writes the lines to standard output (one JSON object with --json). True
// when every peer was good.
bool runDoctor(const Config& config, bool asJson);

}  // namespace nas
