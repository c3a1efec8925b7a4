// The ground-truth journal of a chaos run: one JSON object per line, each
// with "t" (milliseconds since the run began, from a steady clock) and
// "kind". What the cloud authorises ("auth"), the client-list answers it
// gave ("sync"), the router's sessions ("session"), devices on the LAN
// ("device"), fault windows ("fault"), whether the agent is subscribed at
// the broker ("link"), the agent's resident memory ("rss"), the agent's
// brake lines ("brake") and its end ("agent_exit"); "start" first and "end"
// last. The checker (chaos_check.h) reads it back.
//
// Has internal synchronization: write() may be called from any thread; the
// lines come out whole and in the order of their times.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace sim {

class ChaosJournal {
 public:
  // Throws std::runtime_error when the file cannot be opened.
  explicit ChaosJournal(const std::string& path);

  ChaosJournal(const ChaosJournal&) = delete;
  ChaosJournal& operator=(const ChaosJournal&) = delete;

  // Adds "t" and "kind" to `fields` and writes the line, flushed.
  void write(const std::string& kind, nlohmann::json fields = nlohmann::json::object());

  std::int64_t elapsedMs() const;

 private:
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace sim
