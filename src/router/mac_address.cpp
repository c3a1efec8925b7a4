#include "router/mac_address.h"

namespace nas {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 12 digits in groups of `group`, `separator` between groups.
bool digitsInGroups(std::string_view text, std::size_t group, char separator) {
  const std::size_t groups = 12 / group;
  if (text.size() != 12 + groups - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool separatorHere = (i + 1) % (group + 1) == 0;
    if (separatorHere ? text[i] != separator : !isHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool isWholeMacAddress(std::string_view text) {
  if (text.size() == 12) return digitsInGroups(text, 12, '\0');
  return digitsInGroups(text, 2, ':') || digitsInGroups(text, 2, '-') ||
         digitsInGroups(text, 4, '.') || digitsInGroups(text, 4, '-');
}

}  // namespace nas
