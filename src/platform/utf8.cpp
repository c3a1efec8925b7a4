/*
 * Splits text into UTF-8 characters: characterAt() takes one whole when sequenceLength() accepts
 * it, else a single byte, so a caller always advances.
 */
#include "platform/utf8.h"

namespace nas::utf8 {
namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

// Reads p[0] unchecked, so `p` must lie before `end`.
std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char lead = p[0];
  std::size_t length;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte alone rules out the bad forms: E0 9F BF would be an overlong U+07FF, ED A0
    // 80 the surrogate U+D800, F4 90 80 80 U+110000.
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  // Must come before p[1] is read.
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < secondLow || p[1] > secondHigh) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!isContinuation(p[i])) return 0;
  return length;
}

// `at` must be below text.size().
Character characterAt(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const unsigned char c = *p;
  if (c < 0x80) return {1, c < 0x20 || c == 0x7F};
  const std::size_t length =
      sequenceLength(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
  if (length == 0) return {1, c <= 0x9F};
  // U+0080 to U+009F are C2 80 to C2 9F.
  return {length, length == 2 && c == 0xC2 && p[1] <= 0x9F};
}

}  // namespace nas::utf8
