#include "platform/log.h"

#include <unistd.h>

#include <cctz/time_zone.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/local_time.h"

namespace nas {
namespace {

// One write(2) per entry: the kernel keeps a single write to a pipe or file
// together, so entries of concurrent threads never interleave.
void writeAll(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string formatLogEntry(std::string_view message) {
  // The date prefix changes once a second; a check writes thousands of
  // entries a second, so each thread keeps the last one it formatted.
  thread_local std::int64_t prefixSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::string prefix;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::int64_t second = now.time_since_epoch().count();
  if (second != prefixSecond) {
    prefix = cctz::format("%Y/%m/%d %H:%M:%S ", now, localZone());
    prefixSecond = second;
  }
  std::string entry;
  entry.reserve(prefix.size() + message.size() + 1);
  entry.append(prefix);
  entry.append(message);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  return entry;
}

void logEntry(std::initializer_list<std::string_view> parts) {
  std::string message;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) message.push_back(' ');
    message.append(part);
    first = false;
  }
  writeAll(formatLogEntry(message));
}

void plainErrorLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  writeAll(text);
}

}  // namespace nas
