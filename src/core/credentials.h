// The two secrets (the access key and the router password) from where the
// service manager put them: the environment variable when it is set (even
// empty), else the file of the same name in the credentials directory the
// service manager passed (CREDENTIALS_DIRECTORY), which keeps them out of the
// process environment.
//
// Pure functions over what they are given; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace nas {

// A variable's value, or nothing when it is absent.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct SecretResult {
  std::string value;    // empty when found nowhere
  std::string problem;  // set when a credential file exists but cannot be read
  // When the value is empty and there is no problem: where it was looked
  // for, e.g. "ORV_NAS_ACCESS_KEY is set but empty".
  std::string emptyBecause;
};

// A secret is far shorter: a file beyond this is refused, unread past it.
inline constexpr std::size_t kMostCredentialBytes = 64 * 1024;

// `name`'s value: the variable when set; else, when `credentialsDirectory`
// is set and not empty, the content of the file `name` there with one
// trailing "\n" or "\r\n" removed and nothing else changed; else empty. A
// missing file is no problem (the secret is empty, as with neither); one
// longer than kMostCredentialBytes, or holding a control character (below
// 0x20, or 0x7F) once that line break is gone, is.
SecretResult secretFrom(const std::string& name, const EnvironmentLookup& environment);

}  // namespace nas
