/*
 * Builds the login request's JSON from the configured name, password and prefix.
 */
#include "router/login_body.h"

#include "platform/crypto.h"
#include "platform/json/json_writer.h"

namespace nas {

std::string md5Value(std::string_view text) { return md5Hex(text); }

std::string loginBody(const Config& config) {
  // Prefix and password are joined before encoding: a seven-byte prefix ends inside a Base64
  // group, so separately encoded parts would not give the same text.
  return json::ObjectWriter()
      .text("pass", base64Encode(config.login_prefix + config.nas_http_password))
      .text("passwd", md5Value(config.nas_http_password))
      .text("remember_password", "")
      .text("username", config.nas_http_username)
      .finish();
}

}  // namespace nas
