// MQTT 3.1.1 / 3.1 control packets: encoding to bytes and decoding from bytes.
//
// Only the subset the client speaks (and the one a broker answers with) is
// covered: CONNECT/CONNACK, SUBSCRIBE/SUBACK, PUBLISH at QoS 0, 1 and 2,
// PUBACK, PUBREC, PUBREL, PUBCOMP, PINGREQ/PINGRESP. Both directions are
// decodable, so a test can play the broker with the same code paths.
//
// Pure functions on plain values, no I/O: thread-safe, and fuzzable since the
// decoder takes any bytes and says "complete", "need more" or "malformed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nas::mqtt {

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Pingreq = 12,
  Pingresp = 13,
};

// Level 4 is MQTT 3.1.1 ("MQTT"), level 3 is MQTT 3.1 ("MQIsdp").
inline constexpr int kLevel311 = 4;
inline constexpr int kLevel31 = 3;

// The largest value the remaining-length varint can carry (four bytes).
inline constexpr std::uint32_t kMaxRemainingLength = 268435455;

struct Connect {
  std::string protocolName = "MQTT";
  int protocolLevel = kLevel311;
  bool cleanSession = true;
  std::uint16_t keepAliveSeconds = 30;
  std::string clientId;
  // Encoding sends the user name only when it is not empty and the password
  // only when both are not empty; decoding fills what the flags announced.
  std::string username;
  std::string password;
  bool operator==(const Connect&) const = default;
};

struct Connack {
  bool sessionPresent = false;
  std::uint8_t returnCode = 0;
  bool operator==(const Connack&) const = default;
};

struct Publish {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool dup = false;
  bool retain = false;
  std::uint16_t packetId = 0;  // only with qos > 0
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP: a packet identifier and nothing else.
struct Ack {
  PacketType type = PacketType::Puback;
  std::uint16_t packetId = 0;
  bool operator==(const Ack&) const = default;
};

struct Subscribe {
  struct Filter {
    std::string topic;
    int qos = 0;
    bool operator==(const Filter&) const = default;
  };
  std::uint16_t packetId = 0;
  std::vector<Filter> filters;
  bool operator==(const Subscribe&) const = default;
};

struct Suback {
  std::uint16_t packetId = 0;
  std::vector<std::uint8_t> returnCodes;
  bool operator==(const Suback&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};

struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};

using Packet = std::variant<Connect, Connack, Publish, Ack, Subscribe, Suback, Pingreq, Pingresp>;

PacketType packetType(const Packet& packet);

// Encoding. Fields out of range for the wire (texts over 65535 bytes, a body
// over kMaxRemainingLength, QoS outside 0..2) are the caller's fault: the
// encoders clamp nothing and are only ever given the client's own values.
std::string encode(const Packet& packet);
std::string encodeConnect(const Connect& connect);
std::string encodeConnack(const Connack& connack);
std::string encodePublish(const Publish& publish);
std::string encodeAck(PacketType type, std::uint16_t packetId);
std::string encodeSubscribe(const Subscribe& subscribe);
std::string encodeSuback(const Suback& suback);
std::string encodePingreq();
std::string encodePingresp();
std::string encodeDisconnect();

// CONNECT for the given level: "MQTT" at 4, "MQIsdp" at 3.
Connect connectForLevel(int level, std::string clientId, std::string username, std::string password,
                        std::uint16_t keepAliveSeconds, bool cleanSession);

// Remaining-length varint: one to four bytes, seven bits each, low first.
std::string encodeRemainingLength(std::uint32_t value);

enum class DecodeStatus { Complete, NeedMore, Malformed };

struct RemainingLength {
  DecodeStatus status = DecodeStatus::NeedMore;
  std::uint32_t value = 0;
  std::size_t size = 0;  // bytes the varint took
};
RemainingLength decodeRemainingLength(std::string_view bytes);

struct DecodeResult {
  DecodeStatus status = DecodeStatus::NeedMore;
  Packet packet;
  std::size_t consumed = 0;  // bytes of the complete packet, 0 otherwise
};

// Decodes the first packet in `bytes`. Anything after it is left for the next
// call. Reserved types, wrong fixed-header flags, lengths that do not add up,
// QoS 3 and a zero packet identifier where one is required are malformed.
DecodeResult decodePacket(std::string_view bytes);

// A refused CONNACK's return code in words (1..5 as the broker means them,
// other codes by number); nullopt for 0, the accepted connection.
std::optional<std::string> connackRefusalText(std::uint8_t returnCode);

}  // namespace nas::mqtt
