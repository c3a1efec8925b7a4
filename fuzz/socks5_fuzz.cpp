// libFuzzer target for the SOCKS5 reply parsers and the proxy URL parser.
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/socks5/.
#include <cstdlib>
#include <string_view>

#include "platform/net/socks5.h"

using namespace nas;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  socks5::MethodReply method = socks5::parseMethodReply(input);
  require(method.status != socks5::ParseStatus::Complete || size >= 2);
  socks5::AuthReply auth = socks5::parseAuthReply(input);
  require(auth.status != socks5::ParseStatus::Complete || size >= 2);

  socks5::ConnectReply reply = socks5::parseConnectReply(input);
  if (reply.status == socks5::ParseStatus::Complete) {
    require(reply.size >= 7 && reply.size <= size);
    // A longer input changes nothing about a reply already complete.
    socks5::ConnectReply longer = socks5::parseConnectReply(std::string(input) + "more");
    require(longer.status == socks5::ParseStatus::Complete && longer.size == reply.size &&
            longer.boundHost == reply.boundHost && longer.boundPort == reply.boundPort);
  } else if (reply.status == socks5::ParseStatus::NeedMore) {
    require(size < 262 + 7);
  }

  if (auto proxy = parseSocksProxyUrl(input)) {
    require(!proxy->host.empty());
    require(proxy->port != 0);
  }
  if (auto request = socks5::connectRequest(input, 1883)) {
    socks5::ConnectReply echoed = socks5::parseConnectReply(*request);
    require(echoed.status == socks5::ParseStatus::Complete && echoed.size == request->size());
    require(echoed.boundPort == 1883);
  }
  return 0;
}
