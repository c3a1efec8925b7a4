/*
 * Recognises MAC addresses by their layout and reduces them to a number, so that two spellings of
 * one address compare equal.
 */
#include "router/mac_address.h"

namespace nas {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 12 digits in groups of `group`, `separator` between groups.
bool digitsInGroups(std::string_view text, std::size_t group, char separator) {
  // Groups of 2 make 6 groups and 17 characters, with separators at indexes 2, 5, 8 and so on. A
  // group of 12 has no separator position, so the '\0' passed for it is never compared.
  const std::size_t groups = 12 / group;
  if (text.size() != 12 + groups - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool separatorHere = (i + 1) % (group + 1) == 0;
    if (separatorHere ? text[i] != separator : !isHexDigit(text[i])) return false;
  }
  return true;
}

// The caller must have checked that `c` is a hexadecimal digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool isWholeMacAddress(std::string_view text) {
  if (text.size() == 12) return digitsInGroups(text, 12, '\0');
  return digitsInGroups(text, 2, ':') || digitsInGroups(text, 2, '-') ||
         digitsInGroups(text, 4, '.') || digitsInGroups(text, 4, '-');
}

std::optional<std::uint64_t> macAddressBits(std::string_view text) {
  if (!isWholeMacAddress(text)) return std::nullopt;
  std::uint64_t bits = 0;
  // Skips separators; twelve digits of four bits fill the low 48 bits.
  for (char c : text)
    if (isHexDigit(c)) bits = (bits << 4) | static_cast<std::uint64_t>(hexValue(c));
  return bits;
}

bool sameMacAddress(std::string_view a, std::string_view b) {
  const std::optional<std::uint64_t> first = macAddressBits(a);
  const std::optional<std::uint64_t> second = macAddressBits(b);
  // Unless both are whole addresses the texts must be identical, letter case included.
  if (first && second) return *first == *second;
  return a == b;
}

}  // namespace nas
