// libFuzzer target for the MQTT packet decoder.
// Built and run by `make fuzz` (scripts/fuzz; the module it links is named in
// fuzz/CMakeLists.txt), from its seed corpus in fuzz/corpus/mqtt_packets/.
// Checks, besides the absence of crashes, that a decoded packet stays within
// the input and survives encoding and decoding again unchanged.
#include <cstdlib>
#include <string_view>

#include "platform/mqtt/mqtt_packets.h"

using namespace nas::mqtt;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  RemainingLength length = decodeRemainingLength(input);
  if (length.status == DecodeStatus::Complete) {
    require(length.size >= 1 && length.size <= 4 && length.size <= size);
    require(length.value <= kMaxRemainingLength);
    require(decodeRemainingLength(encodeRemainingLength(length.value)).value == length.value);
  }

  DecodeResult decoded = decodePacket(input);
  if (decoded.status != DecodeStatus::Complete) {
    require(decoded.consumed == 0);
    return 0;
  }
  require(decoded.consumed >= 2 && decoded.consumed <= size);
  // CONNECT decoding keeps fields the encoder leaves out on purpose (a will,
  // a password without a user name), so only the others must round-trip.
  if (std::holds_alternative<Connect>(decoded.packet)) return 0;
  std::string encoded = encode(decoded.packet);
  DecodeResult again = decodePacket(encoded);
  require(again.status == DecodeStatus::Complete);
  require(again.consumed == encoded.size());
  require(again.packet == decoded.packet);
  return 0;
}
