// Waiting for a state that gives no signal of its own (such as a fake
// peer's session list changing after it answered): the condition is polled
// until it holds or the time is up. Thread-safe as far as `condition` is.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/support_namespace.h"

namespace nas::testing {

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace nas::testing
