#include "platform/log.h"

#include <cctz/time_zone.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/local_time.h"
#include "platform/utf8.h"

namespace nas {
namespace {

// The kernel keeps a single write(2) to a pipe together only up to
// PIPE_BUF (4 KiB), and a long entry (an event payload) may take several
// writes: the agent's own threads take turns, so their entries never
// interleave whatever their length.
std::mutex writeTurn;

void writeAll(const std::string& text) {
  std::lock_guard turn(writeTurn);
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

// Appends `text` with every control character written as an escape, so that
// outside text (a client's name, an event payload, a MAC) can neither split
// an entry nor forge one, nor start a terminal's escape sequence.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII, the bulk of every entry, needs no closer look.
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    const utf8::Character character = utf8::characterAt(text, i);
    if (!character.control) {
      i += character.length;
      continue;
    }
    out.append(text.substr(plainFrom, i - plainFrom));
    switch (text[i]) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        for (std::size_t k = i; k < i + character.length; ++k) {
          const auto escaped = static_cast<unsigned char>(text[k]);
          out.append("\\x");
          out.push_back(kHex[escaped >> 4]);
          out.push_back(kHex[escaped & 0x0F]);
        }
    }
    i += character.length;
    plainFrom = i;
  }
  out.append(text.substr(plainFrom));
}

}  // namespace

namespace {

// The entry for the message the parts make, one space between every two,
// built in one buffer: a message may be tens of MiB (an event's payload).
std::string formatEntryOfParts(std::initializer_list<std::string_view> parts) {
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
  std::size_t size = prefix.size() + parts.size() + 1;
  for (std::string_view part : parts) size += part.size();
  std::string entry;
  entry.reserve(size);
  entry.append(prefix);
  std::size_t index = 0;
  for (std::string_view part : parts) {
    if (index > 0) entry.push_back(' ');
    // A message may end in the line break that ends its entry; any other
    // line break is part of the text and is escaped.
    if (++index == parts.size() && !part.empty() && part.back() == '\n') part.remove_suffix(1);
    appendEscaped(entry, part);
  }
  entry.push_back('\n');
  return entry;
}

}  // namespace

std::string formatLogEntry(std::string_view message) { return formatEntryOfParts({message}); }

void logEntry(std::initializer_list<std::string_view> parts) {
  writeAll(formatEntryOfParts(parts));
}

void plainErrorLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  appendEscaped(text, line);
  text.push_back('\n');
  writeAll(text);
}

}  // namespace nas
