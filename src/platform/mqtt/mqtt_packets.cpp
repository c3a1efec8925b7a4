/*
 * Turns MQTT control packets into bytes and back. Encoders build a body with `putU16` and
 * `putText`, then `withFixedHeader` puts the type byte and length in front. In the other direction
 * `decodePacket` waits until the announced length is present, cuts out the body and lets
 * `decodeBody` pick a decoder by packet type. The decoders return nullopt for a body they reject,
 * which `decodePacket` reports as malformed. No state is kept between calls, so a caller holds its
 * own buffer and drops `consumed` bytes after a complete packet.
 */
#include "platform/mqtt/mqtt_packets.h"

#include <utility>

namespace nas::mqtt {
namespace {

// Bits of the CONNECT flags byte. The encoder sets just the user name, password and clean session
// bits; the others matter when decoding. The will QoS mask covers two bits.
constexpr std::uint8_t kFlagUsername = 0x80;
constexpr std::uint8_t kFlagPassword = 0x40;
constexpr std::uint8_t kFlagWillRetain = 0x20;
constexpr std::uint8_t kFlagWillQos = 0x18;
constexpr std::uint8_t kFlagWill = 0x04;
constexpr std::uint8_t kFlagCleanSession = 0x02;
constexpr std::uint8_t kFlagReserved = 0x01;

// High byte first: 0x1234 is written as 12 34.
void putU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The length prefix holds 16 bits, so a text must not exceed 65535 bytes; beyond that the prefix
// would no longer match the bytes appended.
void putText(std::string& out, std::string_view text) {
  putU16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

std::string withFixedHeader(std::uint8_t first, const std::string& body) {
  std::string out;
  // Five extra bytes cover the type byte and the longest length field of four bytes.
  out.reserve(body.size() + 5);
  out.push_back(static_cast<char>(first));
  out += encodeRemainingLength(static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// Reads big-endian fields off the front of a packet body; any read past the
// end sets `failed`, so a decoder checks once at the end.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : rest_(body) {}

  // The 0 returned on failure looks like a real value, so a caller must consult `failed()` before
  // relying on it.
  std::uint8_t u8() {
    if (rest_.empty()) {
      fail();
      return 0;
    }
    auto value = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return value;
  }
  std::uint16_t u16() {
    if (rest_.size() < 2) {
      fail();
      return 0;
    }
    // Going through an unsigned byte matters where char is signed: 0x80 would otherwise become
    // negative and its sign bits would spoil the result of the OR.
    auto value = static_cast<std::uint16_t>((static_cast<std::uint8_t>(rest_[0]) << 8) |
                                            static_cast<std::uint8_t>(rest_[1]));
    rest_.remove_prefix(2);
    return value;
  }
  // A two-byte length followed by that many bytes. A length of 5 with one byte left fails and
  // yields an empty string.
  std::string text() {
    std::uint16_t size = u16();
    if (failed_ || rest_.size() < size) {
      fail();
      return {};
    }
    std::string value(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return value;
  }
  // Cannot fail, and returns an empty string after an earlier failure, so check `failed()` first.
  std::string remainder() {
    std::string value(rest_);
    rest_ = {};
    return value;
  }

  bool failed() const { return failed_; }
  bool atEnd() const { return rest_.empty(); }

 private:
  // Dropping the rest makes later field reads fail too, so the first error sticks. It also makes
  // `atEnd()` true, which is why `atEnd()` alone does not prove a good parse.
  void fail() {
    failed_ = true;
    rest_ = {};
  }
  std::string_view rest_;
  bool failed_ = false;
};

// Fields are read in wire order, and the flags byte decides which optional texts follow the client
// identifier: will topic, will message, user name, password.
std::optional<Packet> decodeConnect(std::uint8_t flags, std::string_view body) {
  if (flags != 0) return std::nullopt;
  BodyReader reader(body);
  Connect connect;
  connect.protocolName = reader.text();
  connect.protocolLevel = reader.u8();
  std::uint8_t connectFlags = reader.u8();
  connect.keepAliveSeconds = reader.u16();
  connect.clientId = reader.text();
  // Checked before the flags steer the parse, since a failed read would have left them at 0.
  if (reader.failed() || (connectFlags & kFlagReserved)) return std::nullopt;
  connect.cleanSession = connectFlags & kFlagCleanSession;
  if (connectFlags & kFlagWill) {
    // The client never sends a will; skipping it keeps the decoder total.
    reader.text();
    reader.text();
  } else if (connectFlags & (kFlagWillQos | kFlagWillRetain)) {
    // Will QoS or retain bits without the will bit contradict each other, so flags such as 0x08
    // are rejected.
    return std::nullopt;
  }
  if (connectFlags & kFlagUsername) connect.username = reader.text();
  if (connectFlags & kFlagPassword) connect.password = reader.text();
  // Leftover bytes mean that the flags and the fields disagree, so they are rejected as well as
  // missing ones.
  if (reader.failed() || !reader.atEnd()) return std::nullopt;
  return connect;
}

std::optional<Packet> decodeConnack(std::uint8_t flags, std::string_view body) {
  // The size test also guards the direct reads of `body[0]` and `body[1]` below.
  if (flags != 0 || body.size() != 2) return std::nullopt;
  auto acknowledgeFlags = static_cast<std::uint8_t>(body[0]);
  // Bit 0 carries session present; the other seven bits must be zero.
  if (acknowledgeFlags & 0xFE) return std::nullopt;
  return Connack{.sessionPresent = (acknowledgeFlags & 1) != 0,
                 .returnCode = static_cast<std::uint8_t>(body[1])};
}

// The low four bits of the first byte hold dup, QoS and retain. For 0x3D the flags are 1101: dup
// set, QoS (13 >> 1) & 3 = 2, retain set.
std::optional<Packet> decodePublish(std::uint8_t flags, std::string_view body) {
  Publish publish;
  publish.dup = flags & 0x08;
  publish.qos = (flags >> 1) & 0x03;
  publish.retain = flags & 0x01;
  if (publish.qos == 3) return std::nullopt;
  BodyReader reader(body);
  publish.topic = reader.text();
  if (publish.qos > 0) {
    publish.packetId = reader.u16();
    // A missing identifier ends up here too, because a failed `u16()` returns 0.
    if (publish.packetId == 0) return std::nullopt;
  }
  if (reader.failed()) return std::nullopt;
  // What follows the topic and identifier is the payload. It has no length of its own, so an empty
  // one is valid.
  publish.payload = reader.remainder();
  return publish;
}

std::optional<Packet> decodeAck(PacketType type, std::uint8_t flags, std::string_view body) {
  // PUBREL is the one acknowledgement whose fixed header carries the flag value 2.
  std::uint8_t expectedFlags = type == PacketType::Pubrel ? 0x02 : 0x00;
  if (flags != expectedFlags || body.size() != 2) return std::nullopt;
  BodyReader reader(body);
  return Ack{.type = type, .packetId = reader.u16()};
}

std::optional<Packet> decodeSubscribe(std::uint8_t flags, std::string_view body) {
  if (flags != 0x02) return std::nullopt;
  BodyReader reader(body);
  Subscribe subscribe;
  subscribe.packetId = reader.u16();
  if (reader.failed() || subscribe.packetId == 0) return std::nullopt;
  // Ends for any input: a pass either consumes at least three bytes (text length and options) or
  // fails and returns.
  while (!reader.atEnd()) {
    Subscribe::Filter filter;
    filter.topic = reader.text();
    std::uint8_t options = reader.u8();
    // Comparing the whole byte rejects QoS 3 and also anything set in the upper six bits.
    if (reader.failed() || options > 2) return std::nullopt;
    filter.qos = options;
    subscribe.filters.push_back(std::move(filter));
  }
  if (subscribe.filters.empty()) return std::nullopt;
  return subscribe;
}

std::optional<Packet> decodeSuback(std::uint8_t flags, std::string_view body) {
  if (flags != 0) return std::nullopt;
  BodyReader reader(body);
  Suback suback;
  suback.packetId = reader.u16();
  // At least one return code must follow the identifier.
  if (reader.failed() || reader.atEnd()) return std::nullopt;
  std::string codes = reader.remainder();
  for (char code : codes) suback.returnCodes.push_back(static_cast<std::uint8_t>(code));
  return suback;
}

// Splits the first byte: 0x62 gives type 6 (PUBREL) and flags 2. Types without an enumerator, such
// as 0, 11, 14 and 15, match no case and reach the final return.
std::optional<Packet> decodeBody(std::uint8_t first, std::string_view body) {
  std::uint8_t flags = first & 0x0F;
  switch (static_cast<PacketType>(first >> 4)) {
    case PacketType::Connect:
      return decodeConnect(flags, body);
    case PacketType::Connack:
      return decodeConnack(flags, body);
    case PacketType::Publish:
      return decodePublish(flags, body);
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp:
      return decodeAck(static_cast<PacketType>(first >> 4), flags, body);
    case PacketType::Subscribe:
      return decodeSubscribe(flags, body);
    case PacketType::Suback:
      return decodeSuback(flags, body);
    case PacketType::Pingreq:
      if (flags != 0 || !body.empty()) return std::nullopt;
      return Pingreq{};
    case PacketType::Pingresp:
      if (flags != 0 || !body.empty()) return std::nullopt;
      return Pingresp{};
  }
  return std::nullopt;  // reserved types and those outside the subset
}

}  // namespace

// `Ack` stands for four packet types, so it reports its stored one. A new alternative in `Packet`
// will not compile until the visitor here and the one in `encode` handle it.
PacketType packetType(const Packet& packet) {
  struct Visitor {
    PacketType operator()(const Connect&) const { return PacketType::Connect; }
    PacketType operator()(const Connack&) const { return PacketType::Connack; }
    PacketType operator()(const Publish&) const { return PacketType::Publish; }
    PacketType operator()(const Ack& ack) const { return ack.type; }
    PacketType operator()(const Subscribe&) const { return PacketType::Subscribe; }
    PacketType operator()(const Suback&) const { return PacketType::Suback; }
    PacketType operator()(const Pingreq&) const { return PacketType::Pingreq; }
    PacketType operator()(const Pingresp&) const { return PacketType::Pingresp; }
  };
  return std::visit(Visitor{}, packet);
}

std::string encode(const Packet& packet) {
  struct Visitor {
    std::string operator()(const Connect& p) const { return encodeConnect(p); }
    std::string operator()(const Connack& p) const { return encodeConnack(p); }
    std::string operator()(const Publish& p) const { return encodePublish(p); }
    std::string operator()(const Ack& p) const { return encodeAck(p.type, p.packetId); }
    std::string operator()(const Subscribe& p) const { return encodeSubscribe(p); }
    std::string operator()(const Suback& p) const { return encodeSuback(p); }
    std::string operator()(const Pingreq&) const { return encodePingreq(); }
    std::string operator()(const Pingresp&) const { return encodePingresp(); }
  };
  return std::visit(Visitor{}, packet);
}

// The flags and the appended texts follow the same two booleans, so they cannot disagree. A
// password without a user name is dropped.
std::string encodeConnect(const Connect& connect) {
  bool withUsername = !connect.username.empty();
  bool withPassword = withUsername && !connect.password.empty();
  std::uint8_t flags = 0;
  if (connect.cleanSession) flags |= kFlagCleanSession;
  if (withUsername) flags |= kFlagUsername;
  if (withPassword) flags |= kFlagPassword;

  std::string body;
  putText(body, connect.protocolName);
  body.push_back(static_cast<char>(connect.protocolLevel));
  body.push_back(static_cast<char>(flags));
  putU16(body, connect.keepAliveSeconds);
  putText(body, connect.clientId);
  if (withUsername) putText(body, connect.username);
  if (withPassword) putText(body, connect.password);
  return withFixedHeader(0x10, body);
}

std::string encodeConnack(const Connack& connack) {
  std::string body;
  body.push_back(connack.sessionPresent ? 1 : 0);
  body.push_back(static_cast<char>(connack.returnCode));
  return withFixedHeader(0x20, body);
}

std::string encodePublish(const Publish& publish) {
  // QoS sits in bits 1 and 2: QoS 1 gives 0x32, and QoS 2 with dup and retain gives 0x3D.
  std::uint8_t first = 0x30 | static_cast<std::uint8_t>((publish.qos & 0x03) << 1);
  if (publish.dup) first |= 0x08;
  if (publish.retain) first |= 0x01;
  std::string body;
  putText(body, publish.topic);
  // The identifier is left out at QoS 0; `decodePublish` would otherwise take it for the start of
  // the payload.
  if (publish.qos > 0) putU16(body, publish.packetId);
  body += publish.payload;
  return withFixedHeader(first, body);
}

std::string encodeAck(PacketType type, std::uint16_t packetId) {
  std::uint8_t first = static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4);
  if (type == PacketType::Pubrel) first |= 0x02;
  std::string body;
  putU16(body, packetId);
  return withFixedHeader(first, body);
}

std::string encodeSubscribe(const Subscribe& subscribe) {
  std::string body;
  putU16(body, subscribe.packetId);
  for (const auto& filter : subscribe.filters) {
    putText(body, filter.topic);
    body.push_back(static_cast<char>(filter.qos));
  }
  // The low nibble of 0x82 is the flag value 2 that `decodeSubscribe` insists on.
  return withFixedHeader(0x82, body);
}

std::string encodeSuback(const Suback& suback) {
  std::string body;
  putU16(body, suback.packetId);
  for (std::uint8_t code : suback.returnCodes) body.push_back(static_cast<char>(code));
  return withFixedHeader(0x90, body);
}

// The explicit length keeps the zero byte, at which a plain C string would end.
std::string encodePingreq() { return std::string("\xC0\x00", 2); }

std::string encodePingresp() { return std::string("\xD0\x00", 2); }

std::string encodeDisconnect() { return std::string("\xE0\x00", 2); }

// Any level other than 3 gets the name "MQTT", and the level itself is passed on as given.
Connect connectForLevel(int level, std::string clientId, std::string username, std::string password,
                        std::uint16_t keepAliveSeconds, bool cleanSession) {
  Connect connect;
  connect.protocolName = level == kLevel31 ? "MQIsdp" : "MQTT";
  connect.protocolLevel = level;
  connect.cleanSession = cleanSession;
  connect.keepAliveSeconds = keepAliveSeconds;
  connect.clientId = std::move(clientId);
  connect.username = std::move(username);
  connect.password = std::move(password);
  return connect;
}

// Low seven bits first, with the top bit meaning that more follow. 300 leaves 44 and a rest of 2,
// so it becomes AC 02. The loop runs at least once, so 0 still yields one byte.
std::string encodeRemainingLength(std::uint32_t value) {
  std::string out;
  do {
    auto digit = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (value > 0);
  return out;
}

// AC 02 gives 44 + (2 << 7) = 300. Running out of bytes after a set top bit returns the default,
// need more.
RemainingLength decodeRemainingLength(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= bytes.size()) return {};
    auto digit = static_cast<std::uint8_t>(bytes[i]);
    value |= static_cast<std::uint32_t>(digit & 0x7F) << (7 * i);
    if ((digit & 0x80) == 0)
      return {.status = DecodeStatus::Complete, .value = value, .size = i + 1};
  }
  // The fourth byte still asked for another one, which no further input can repair.
  return {.status = DecodeStatus::Malformed};
}

DecodeResult decodePacket(std::string_view bytes) {
  auto incomplete = [](DecodeStatus status) {
    DecodeResult result;
    result.status = status;
    return result;
  };
  // Must come before `substr(1)`, which throws on an empty view.
  if (bytes.empty()) return {};
  RemainingLength length = decodeRemainingLength(bytes.substr(1));
  if (length.status != DecodeStatus::Complete) return incomplete(length.status);
  std::size_t headerSize = 1 + length.size;
  // Cannot wrap around, since the header bytes counted in `headerSize` were read from `bytes`. A
  // body with bad content also counts as need more until it has arrived in full.
  if (bytes.size() - headerSize < length.value) return {};
  // The body is cut to its announced length, so a decoder cannot run into the packet that follows.
  std::optional<Packet> packet =
      decodeBody(static_cast<std::uint8_t>(bytes[0]), bytes.substr(headerSize, length.value));
  if (!packet) return incomplete(DecodeStatus::Malformed);
  DecodeResult result;
  result.status = DecodeStatus::Complete;
  result.packet = std::move(*packet);
  result.consumed = headerSize + length.value;
  return result;
}

// Codes outside 0 to 5 are given by number: 6 becomes "connection refused, return code 6".
std::optional<std::string> connackRefusalText(std::uint8_t returnCode) {
  switch (returnCode) {
    case 0:
      return std::nullopt;
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server Unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not Authorized";
  }
  return "connection refused, return code " + std::to_string(returnCode);
}

}  // namespace nas::mqtt
