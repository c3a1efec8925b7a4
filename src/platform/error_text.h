// ErrorText: what an operation that either succeeds or fails returns.
// Nothing on success, else the text that says why, as the log writes it.
//
// An optional that is a value (a key found, a path set, a notice to write)
// stays std::optional<std::string>: only a failure's text is an ErrorText.
// Functions that return one are [[nodiscard]]: a failure must be looked at.
//
// A plain value type.
#pragma once

#include <optional>
#include <string>

namespace nas {

using ErrorText = std::optional<std::string>;

}  // namespace nas
