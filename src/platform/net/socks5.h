// SOCKS5 (RFC 1928) CONNECT, with user/password authentication (RFC 1929),
// for the MQTT channel's proxy.
//
// The broker's host goes to the proxy as a domain name, so the proxy resolves
// it; only IPv4/IPv6 literals go as addresses. The message builders and reply
// parsers are pure functions (fuzzable); socks5Connect() runs the exchange on
// a socket already connected to the proxy. Error texts never carry the
// proxy's user name or password. Which proxy to use is socks_proxy.h's.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/socket_io.h"
#include "platform/net/socks_proxy.h"

namespace nas {

namespace socks5 {

inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPassword = 0x02;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;

// Method selection: no-auth, plus user/password when `offerUserPassword`.
std::string greeting(bool offerUserPassword);
// RFC 1929 request; nullopt when a field is empty or longer than 255 bytes.
std::optional<std::string> userPasswordRequest(std::string_view username,
                                               std::string_view password);
// CONNECT: ATYP 1/4 for address literals, 3 (domain) otherwise; nullopt for
// a name longer than 255 bytes.
std::optional<std::string> connectRequest(std::string_view host, std::uint16_t port);

enum class ParseStatus { Complete, NeedMore, Malformed };

struct MethodReply {
  ParseStatus status = ParseStatus::NeedMore;
  std::uint8_t method = kMethodNoneAcceptable;
};
MethodReply parseMethodReply(std::string_view bytes);

struct AuthReply {
  ParseStatus status = ParseStatus::NeedMore;
  bool accepted = false;
};
AuthReply parseAuthReply(std::string_view bytes);

struct ConnectReply {
  ParseStatus status = ParseStatus::NeedMore;
  std::uint8_t code = 0xFF;  // 0 succeeded
  std::string boundHost;     // dotted IPv4, IPv6 text or the domain name
  std::uint16_t boundPort = 0;
  std::size_t size = 0;  // bytes of the whole reply when complete
};
ConnectReply parseConnectReply(std::string_view bytes);

// RFC 1928's words for a CONNECT reply code.
std::string replyCodeText(std::uint8_t code);

}  // namespace socks5

// Runs greeting, authentication and CONNECT on `fd`, connected to `proxy`.
// Nothing on success, else "socks connect failed: <reason>".
[[nodiscard]] ErrorText socks5Connect(int fd, const SocksProxy& proxy, std::string_view host,
                                      std::uint16_t port, Deadline deadline,
                                      const CancelSignal* cancel);

}  // namespace nas
