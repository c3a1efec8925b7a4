/*
 * Reads the environment afresh on each call and copies the value out, so a result does not depend
 * on getenv's storage afterwards.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace nas {

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string environmentOr(const std::string& name, std::string_view fallback) {
  const char* value = std::getenv(name.c_str());
  // Set but empty counts as unset here.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace nas
