// The service manager's watchdog: WATCHDOG=1 at half the interval the
// service manager asks for, sent only while the agent makes progress
// (progress_watch.h), the interval being the progress bound.
//
// Started once at start-up; its thread only reads the ProgressWatch.
#pragma once

#include <chrono>

#include "ctl/progress_watch.h"

namespace nas {

// Starts the thread that sends WATCHDOG=1 every `interval` / 2 while
// `progress` holds; returns at once.
void startWatchdog(const ProgressWatch& progress, std::chrono::microseconds interval);

}  // namespace nas
