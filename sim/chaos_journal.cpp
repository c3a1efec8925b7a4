/*
 * Turns each call's fields into one timed JSON line, written and flushed under a mutex, so a
 * process that dies leaves its earlier lines readable.
 */
#include "sim/chaos_journal.h"

#include <stdexcept>

namespace sim {

ChaosJournal::ChaosJournal(const std::string& path) : out_(path, std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot write the journal " + path);
}

std::int64_t ChaosJournal::elapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began_)
      .count();
}

void ChaosJournal::write(const std::string& kind, nlohmann::json fields) {
  std::lock_guard lock(mutex_);
  // Timed under the lock, so that the lines' times never go backwards.
  nlohmann::ordered_json line;
  line["t"] = elapsedMs();
  line["kind"] = kind;
  // Copied last, so a caller's field named t or kind would replace the value set above.
  for (auto& [name, value] : fields.items()) line[name] = value;
  out_ << line.dump() << '\n';
  out_.flush();
}

}  // namespace sim
