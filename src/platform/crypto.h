// Digests and encodings, from OpenSSL's libcrypto.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace nas {

// MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

// Base64 (RFC 4648, standard alphabet, "=" padding), no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace nas
