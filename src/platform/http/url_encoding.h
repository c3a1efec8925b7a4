// Form encoding of query strings.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nas {

// Letters, digits and "-", "_", ".", "~" stay; a space becomes "+"; every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string formEncode(std::string_view text);

// name=value pairs in ascending byte order of their names, joined by "&".
// Pairs with equal names keep their given order.
std::string formQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace nas
