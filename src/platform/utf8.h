// UTF-8 as the log and the operator's tables meet outside text: where a
// character ends, and which characters a terminal would act on rather than
// show.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace nas::utf8 {

// The length of the well-formed UTF-8 sequence at `p`, or 0: no overlong
// forms, no surrogates, nothing beyond U+10FFFF, nothing cut short by `end`.
std::size_t sequenceLength(const unsigned char* p, const unsigned char* end);

struct Character {
  std::size_t length;  // in bytes, at least 1
  bool control;
};

// The character that starts at text[at], `at` being the start of the text or
// the end of the character before: a well-formed sequence whole, anything
// else one byte. A control is a C0 control (below 0x20), DEL, a C1 control
// (U+0080 to U+009F, which some terminals read as the start of an escape
// sequence), or a byte 0x80 to 0x9F outside a well-formed sequence, which a
// terminal reading 8-bit text takes for the same.
Character characterAt(std::string_view text, std::size_t at);

}  // namespace nas::utf8
