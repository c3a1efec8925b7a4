// The body of the router's web login: the password in the two forms the
// router wants (the login prefix and the password in base64, and the MD5 of
// the password).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"

namespace nas {

// MD5 of the text's bytes, 32 lower-case hexadecimal digits.
std::string md5Value(std::string_view text);

// {"pass":...,"passwd":...,"remember_password":"","username":...}
std::string loginBody(const Config& config);

}  // namespace nas
