// MD5 and Base64 as the router's web login uses them, straight from OpenSSL
// so that the fake never shares the agent's code. Pure functions.
#pragma once

#include <string>

namespace sim {

// MD5 (RFC 1321) of the bytes, as 32 lower-case hex digits.
std::string md5Hex(const std::string& bytes);

// Base64 (RFC 4648, standard alphabet, "=" padding), no line breaks.
std::string base64(const std::string& bytes);

// Random bytes as lower-case hex, 2 digits per byte.
std::string randomHex(std::size_t bytes);

}  // namespace sim
