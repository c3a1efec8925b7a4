#include "platform/net/socks5.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ascii.h"

namespace nas {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

void putPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

ErrorText failed(std::string_view reason) { return "socks connect failed: " + std::string(reason); }

// Reads exactly up to `size` bytes in all, never past: what follows the
// proxy's reply belongs to the tunnelled protocol.
ErrorText receiveExactly(int fd, std::string& buffer, std::size_t size, Deadline deadline,
                         const CancelSignal* cancel) {
  while (buffer.size() < size) {
    char chunk[300];
    std::size_t want = std::min(sizeof chunk, size - buffer.size());
    ssize_t got = recv(fd, chunk, want, MSG_DONTWAIT);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return std::string(kEofError);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoText(errno);
    if (auto error = waitReady(fd, POLLIN, deadline, cancel)) return error;
  }
  return std::nullopt;
}

}  // namespace

namespace socks5 {

std::string greeting(bool offerUserPassword) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  out.push_back(offerUserPassword ? 2 : 1);
  out.push_back(static_cast<char>(kMethodNoAuth));
  if (offerUserPassword) out.push_back(static_cast<char>(kMethodUserPassword));
  return out;
}

std::optional<std::string> userPasswordRequest(std::string_view username,
                                               std::string_view password) {
  if (username.empty() || username.size() > 255 || password.empty() || password.size() > 255)
    return std::nullopt;
  std::string out;
  out.push_back(static_cast<char>(kAuthVersion));
  out.push_back(static_cast<char>(username.size()));
  out.append(username);
  out.push_back(static_cast<char>(password.size()));
  out.append(password);
  return out;
}

std::optional<std::string> connectRequest(std::string_view host, std::uint16_t port) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(kCommandConnect));
  out.push_back(0x00);
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  unsigned char address[16];
  if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    out.push_back(static_cast<char>(kAtypIpv4));
    out.append(reinterpret_cast<const char*>(address), 4);
  } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    out.push_back(static_cast<char>(kAtypIpv6));
    out.append(reinterpret_cast<const char*>(address), 16);
  } else {
    if (name.empty() || name.size() > 255) return std::nullopt;
    out.push_back(static_cast<char>(kAtypDomain));
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  putPort(out, port);
  return out;
}

MethodReply parseMethodReply(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  if (static_cast<std::uint8_t>(bytes[0]) != kVersion) return {.status = ParseStatus::Malformed};
  return {.status = ParseStatus::Complete, .method = static_cast<std::uint8_t>(bytes[1])};
}

AuthReply parseAuthReply(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  if (static_cast<std::uint8_t>(bytes[0]) != kAuthVersion)
    return {.status = ParseStatus::Malformed};
  return {.status = ParseStatus::Complete, .accepted = bytes[1] == 0};
}

ConnectReply parseConnectReply(std::string_view bytes) {
  ConnectReply malformed;
  malformed.status = ParseStatus::Malformed;
  if (bytes.size() < 5) {
    if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) != kVersion) return malformed;
    return {};
  }
  if (static_cast<std::uint8_t>(bytes[0]) != kVersion) return malformed;
  ConnectReply reply;
  reply.code = static_cast<std::uint8_t>(bytes[1]);
  std::size_t addressSize = 0;
  std::size_t addressStart = 4;
  switch (static_cast<std::uint8_t>(bytes[3])) {
    case kAtypIpv4:
      addressSize = 4;
      break;
    case kAtypIpv6:
      addressSize = 16;
      break;
    case kAtypDomain:
      addressSize = static_cast<std::uint8_t>(bytes[4]);
      addressStart = 5;
      break;
    default:
      return malformed;
  }
  std::size_t total = addressStart + addressSize + 2;
  if (bytes.size() < total) return {};
  std::string_view address = bytes.substr(addressStart, addressSize);
  char text[INET6_ADDRSTRLEN] = "";
  switch (static_cast<std::uint8_t>(bytes[3])) {
    case kAtypIpv4:
      inet_ntop(AF_INET, address.data(), text, sizeof text);
      reply.boundHost = text;
      break;
    case kAtypIpv6:
      inet_ntop(AF_INET6, address.data(), text, sizeof text);
      reply.boundHost = text;
      break;
    default:
      reply.boundHost = address;
  }
  reply.boundPort = static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[total - 2]) << 8) |
                                               static_cast<std::uint8_t>(bytes[total - 1]));
  reply.status = ParseStatus::Complete;
  reply.size = total;
  return reply;
}

std::string replyCodeText(std::uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "unknown reply code " + std::to_string(code);
}

}  // namespace socks5

ErrorText socks5Connect(int fd, const SocksProxy& proxy, std::string_view host, std::uint16_t port,
                        Deadline deadline, const CancelSignal* cancel) {
  bool offerUserPassword = !proxy.username.empty();
  if (auto error = sendAll(fd, socks5::greeting(offerUserPassword), deadline, cancel))
    return failed(*error);
  std::string buffer;
  if (auto error = receiveExactly(fd, buffer, 2, deadline, cancel)) return failed(*error);
  socks5::MethodReply method = socks5::parseMethodReply(buffer);
  if (method.status != socks5::ParseStatus::Complete) return failed("malformed method reply");
  if (method.method == socks5::kMethodNoneAcceptable)
    return failed("no acceptable authentication method");
  if (method.method == socks5::kMethodUserPassword && offerUserPassword) {
    auto request = socks5::userPasswordRequest(proxy.username, proxy.password);
    if (!request) return failed("user name or password empty or too long");
    if (auto error = sendAll(fd, *request, deadline, cancel)) return failed(*error);
    buffer.clear();
    if (auto error = receiveExactly(fd, buffer, 2, deadline, cancel)) return failed(*error);
    socks5::AuthReply auth = socks5::parseAuthReply(buffer);
    if (auth.status != socks5::ParseStatus::Complete) return failed("malformed auth reply");
    if (!auth.accepted) return failed("authentication failed");
  } else if (method.method != socks5::kMethodNoAuth) {
    return failed("unsupported authentication method " + std::to_string(method.method));
  }

  auto request = socks5::connectRequest(host, port);
  if (!request) return failed("host name too long");
  if (auto error = sendAll(fd, *request, deadline, cancel)) return failed(*error);
  buffer.clear();
  // Version, code, reserved, address type and the first address byte tell
  // how long the whole reply is.
  if (auto error = receiveExactly(fd, buffer, 5, deadline, cancel)) return failed(*error);
  socks5::ConnectReply reply = socks5::parseConnectReply(buffer);
  if (reply.status == socks5::ParseStatus::NeedMore) {
    std::size_t total = 0;
    switch (static_cast<std::uint8_t>(buffer[3])) {
      case kAtypIpv4:
        total = 10;
        break;
      case kAtypIpv6:
        total = 22;
        break;
      default:
        total = 7 + static_cast<std::uint8_t>(buffer[4]);
    }
    if (auto error = receiveExactly(fd, buffer, total, deadline, cancel)) return failed(*error);
    reply = socks5::parseConnectReply(buffer);
  }
  if (reply.status != socks5::ParseStatus::Complete) return failed("malformed connect reply");
  if (reply.code != 0) return failed(socks5::replyCodeText(reply.code));
  return std::nullopt;
}

}  // namespace nas
