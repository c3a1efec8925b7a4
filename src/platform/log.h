// Log entries and plain error lines on standard error.
//
// A log entry is the local date and time ("2026/12/15 21:50:02 "), the
// message, and one line break unless the message already ends in one. Parts
// of a message are joined by one space. Each entry, and each plain line, is
// written whole before another thread's starts (one write(2) where the kernel
// takes it at once), so entries of concurrent threads never mix.
//
// Every entry and every plain line is one line: control characters in the
// text (bytes below 0x20, 0x7F, and the C1 controls U+0080 to U+009F or a
// lone byte 0x80 to 0x9F; see utf8.h) are written as \n, \r, \t or \xhh for
// each of their bytes, all other bytes as they are. Only the one line break that ends a message is
// taken as the end of its entry.
//
// Thread-safe: may be called from any thread at any time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace nas {

// Writes one log entry made of `parts` joined by single spaces.
void logEntry(std::initializer_list<std::string_view> parts);

inline void logEntry(std::string_view message) { logEntry({message}); }

// Writes `line` and a line break to standard error, with no date and no tag:
// the form of the router's transport errors and of the agent's own notices.
void plainErrorLine(std::string_view line);

// The entry text (date prefix included) for `message` at the current time;
// exposed for tests.
std::string formatLogEntry(std::string_view message);

}  // namespace nas
