/*
 * Checks the packet codec from three sides: encoded bytes against literal wire bytes, round trips
 * through `encode` and `decodePacket`, and hand-made input that must be rejected. The literal
 * bytes matter because a round trip alone would miss a mistake made alike in both directions.
 * Length fields get their own tests at the values where they grow by a byte. The tests share no
 * state and need no network.
 */
#include "platform/mqtt/mqtt_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace nas::mqtt {
namespace {

using nas::testing::bytes;

// The length 19 is 6 for the name, 1 for the level, 1 for the flags, 2 for the keep-alive and 3
// for each of the three texts. The flags 0xC2 are 0x80 + 0x40 + 0x02.
TEST(MqttConnectTest, AgentCredentialsByteForByte) {
  Connect connect = connectForLevel(kLevel311, "X", "X", "Y", 30, true);
  EXPECT_EQ(encodeConnect(connect),
            bytes({0x10, 0x13,                            // CONNECT, remaining length 19
                   0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name, level 4
                   0xC2,                                  // user name, password, clean session
                   0x00, 0x1E,                            // keep-alive 30
                   0x00, 0x01, 'X',                       // client identifier
                   0x00, 0x01, 'X',                       // user name
                   0x00, 0x01, 'Y'}));                    // password
}

// "MQIsdp" is two letters longer than "MQTT", so the length grows from 19 to 21 (0x15); apart from
// the name and the level byte the packet matches the one above.
TEST(MqttConnectTest, Level3UsesMQIsdp) {
  Connect connect = connectForLevel(kLevel31, "X", "X", "Y", 30, true);
  EXPECT_EQ(encodeConnect(connect),
            bytes({0x10, 0x15, 0x00, 0x06, 'M', 'Q',  'I',  's', 'd',  'p',  0x03, 0xC2,
                   0x00, 0x1E, 0x00, 0x01, 'X', 0x00, 0x01, 'X', 0x00, 0x01, 'Y'}));
}

// Pins both halves of the rule together: the flag bits, and the texts that really follow, so a
// flag without its field would show up.
TEST(MqttConnectTest, CredentialFlagsFollowWhatIsPresent) {
  struct Case {
    std::string username, password;
    bool cleanSession;
    int flags;
    std::string tail;  // after the client identifier
  } cases[] = {
      {"", "", true, 0x02, ""},
      {"u", "", true, 0x82, bytes({0, 1, 'u'})},
      {"", "p", true, 0x02, ""},  // a password without a user name is never sent
      {"u", "p", false, 0xC0, bytes({0, 1, 'u', 0, 1, 'p'})},
  };
  for (const Case& c : cases) {
    std::string encoded =
        encodeConnect(connectForLevel(kLevel311, "id", c.username, c.password, 30, c.cleanSession));
    SCOPED_TRACE(c.username + "/" + c.password);
    // Guards the index below: two header bytes, six for the name and one for the level put the
    // flags at index 9.
    ASSERT_GT(encoded.size(), 9u);
    EXPECT_EQ(static_cast<std::uint8_t>(encoded[9]), c.flags);
    // Offset 16 holds as long as the client identifier is "id": keep-alive at 10 and 11, its
    // length at 12 and 13, its letters at 14 and 15.
    EXPECT_EQ(encoded.substr(16), c.tail);
  }
}

// The list covers the alternatives of `Packet` and the four types that share `Ack`. The PUBLISH
// with 300 payload bytes has a body of 2 + 2 + 300 = 304, which needs a two-byte length, and it
// also carries an empty topic and the highest identifier.
TEST(MqttPacketsTest, EveryTypeRoundTrips) {
  std::vector<Packet> packets = {
      connectForLevel(kLevel311, "client", "user", "secret", 30, true),
      connectForLevel(kLevel31, "c", "", "", 0, false),
      Connack{.sessionPresent = false, .returnCode = 0},
      Connack{.sessionPresent = true, .returnCode = 5},
      Publish{.topic = "a/b", .payload = "hello", .qos = 0},
      Publish{.topic = "a/b", .payload = "", .qos = 1, .packetId = 7},
      Publish{.topic = "",
              .payload = std::string(300, 'x'),
              .qos = 2,
              .dup = true,
              .retain = true,
              .packetId = 65535},
      Ack{.type = PacketType::Puback, .packetId = 1},
      Ack{.type = PacketType::Pubrec, .packetId = 2},
      Ack{.type = PacketType::Pubrel, .packetId = 3},
      Ack{.type = PacketType::Pubcomp, .packetId = 0x1234},
      Subscribe{.packetId = 1, .filters = {{.topic = "orv_nas_events/X", .qos = 1}}},
      Subscribe{.packetId = 9, .filters = {{.topic = "a", .qos = 0}, {.topic = "b/#", .qos = 2}}},
      Suback{.packetId = 1, .returnCodes = {0x01}},
      Suback{.packetId = 2, .returnCodes = {0x00, 0x80}},
      Pingreq{},
      Pingresp{},
  };
  for (const Packet& packet : packets) {
    std::string encoded = encode(packet);
    // Shows the numeric packet type with a failure, since the loop would otherwise not tell which
    // entry broke.
    SCOPED_TRACE(static_cast<int>(packetType(packet)));
    DecodeResult decoded = decodePacket(encoded);
    ASSERT_EQ(decoded.status, DecodeStatus::Complete);
    // `consumed` must span the whole encoding, because callers use it to find the next packet.
    EXPECT_EQ(decoded.consumed, encoded.size());
    EXPECT_EQ(decoded.packet, packet);
    // Every proper prefix is incomplete, never malformed.
    for (std::size_t size = 0; size < encoded.size(); ++size)
      ASSERT_EQ(decodePacket(std::string_view(encoded).substr(0, size)).status,
                DecodeStatus::NeedMore)
          << "prefix of " << size;
  }
}

// Literal bytes for the fixed headers. PUBREL starts with 0x62 and SUBSCRIBE with 0x82 because
// both carry flag value 2, while the other acknowledgements have none.
TEST(MqttPacketsTest, FixedBytesOfTheSmallPackets) {
  EXPECT_EQ(encodePingreq(), bytes({0xC0, 0x00}));
  EXPECT_EQ(encodePingresp(), bytes({0xD0, 0x00}));
  // The identifier has two different bytes, so swapping their order would be noticed.
  EXPECT_EQ(encodeAck(PacketType::Puback, 0x0102), bytes({0x40, 0x02, 0x01, 0x02}));
  EXPECT_EQ(encodeAck(PacketType::Pubrec, 1), bytes({0x50, 0x02, 0x00, 0x01}));
  EXPECT_EQ(encodeAck(PacketType::Pubrel, 1), bytes({0x62, 0x02, 0x00, 0x01}));
  EXPECT_EQ(encodeAck(PacketType::Pubcomp, 1), bytes({0x70, 0x02, 0x00, 0x01}));
  EXPECT_EQ(encodeSubscribe({.packetId = 1, .filters = {{.topic = "t", .qos = 1}}}),
            bytes({0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 't', 0x01}));
  EXPECT_EQ(encodePublish({.topic = "t", .payload = "p", .qos = 1, .packetId = 5}),
            bytes({0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x05, 'p'}));
}

// The CONNACK takes 4 of the 10 bytes, so the second decode starts at offset 4. This is how a
// receiver walks a buffer that holds several packets.
TEST(MqttPacketsTest, DecodesOnePacketAndLeavesTheRest) {
  std::string stream = encodeConnack({}) + encodePublish({.topic = "t", .payload = "p"});
  DecodeResult first = decodePacket(stream);
  ASSERT_EQ(first.status, DecodeStatus::Complete);
  EXPECT_EQ(first.packet, Packet(Connack{}));
  DecodeResult second = decodePacket(std::string_view(stream).substr(first.consumed));
  // Stops the test before `std::get`, which would throw if the packet held another alternative.
  ASSERT_EQ(second.status, DecodeStatus::Complete);
  EXPECT_EQ(std::get<Publish>(second.packet).payload, "p");
}

// The values come in pairs around the points where another byte is needed: 127 and 128, 16383 and
// 16384, 2097151 and 2097152. The last one is the largest that four bytes can hold.
TEST(MqttRemainingLengthTest, EdgeValues) {
  struct Case {
    std::uint32_t value;
    std::string encoded;
  } cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {16383, bytes({0xFF, 0x7F})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {2097151, bytes({0xFF, 0xFF, 0x7F})},
      {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
      {268435455, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encodeRemainingLength(c.value), c.encoded);
    // The extra text must not be counted: decoding has to stop at the first byte whose top bit is
    // clear.
    RemainingLength decoded = decodeRemainingLength(c.encoded + "tail");
    EXPECT_EQ(decoded.status, DecodeStatus::Complete);
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.size, c.encoded.size());
    // Without its last byte the rest is either empty or ends in a byte that announces another, so
    // more input is needed.
    EXPECT_EQ(decodeRemainingLength(c.encoded.substr(0, c.encoded.size() - 1)).status,
              DecodeStatus::NeedMore);
  }
  // Four bytes with the top bit set settle the matter, whether a fifth follows, as here, or not,
  // as in the next check.
  EXPECT_EQ(decodeRemainingLength(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01})).status,
            DecodeStatus::Malformed);
  EXPECT_EQ(decodeRemainingLength(bytes({0x80, 0x80, 0x80, 0x80})).status, DecodeStatus::Malformed);
}

// The body is 2097155 bytes, just past the three-byte limit. Its low seven bits are 3, written as
// 0x83, then come two zero groups and a final 1.
TEST(MqttRemainingLengthTest, LargeBodyDecodes) {
  Publish big{.topic = "t", .payload = std::string(2097152, 'z'), .qos = 0};
  std::string encoded = encodePublish(big);
  EXPECT_EQ(encoded.substr(1, 4), bytes({0x83, 0x80, 0x80, 0x01}));  // 2 + 1 + 2097152
  DecodeResult decoded = decodePacket(encoded);
  ASSERT_EQ(decoded.status, DecodeStatus::Complete);
  EXPECT_EQ(std::get<Publish>(decoded.packet), big);
}

// The inputs have their announced body in full, so a lenient decoder would report complete rather
// than need more. The exception is the one with five length bytes, which is rejected on its header
// alone.
TEST(MqttPacketsTest, MalformedInputs) {
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"reserved type 0", bytes({0x00, 0x00})},
      {"reserved type 15", bytes({0xF0, 0x00})},
      {"UNSUBACK is outside the subset", bytes({0xB0, 0x02, 0x00, 0x01})},
      {"five length bytes", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"CONNACK too long", bytes({0x20, 0x03, 0x00, 0x00, 0x00})},
      {"CONNACK too short", bytes({0x20, 0x01, 0x00})},
      {"CONNACK reserved ack flags", bytes({0x20, 0x02, 0x02, 0x00})},
      {"CONNACK header flags", bytes({0x21, 0x02, 0x00, 0x00})},
      {"PUBLISH QoS 3", bytes({0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01})},
      {"PUBLISH topic longer than body", bytes({0x30, 0x03, 0x00, 0x05, 't'})},
      {"PUBLISH QoS 1 without packet id", bytes({0x32, 0x03, 0x00, 0x01, 't'})},
      {"PUBLISH QoS 1 packet id 0", bytes({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00})},
      {"PUBACK wrong length", bytes({0x40, 0x03, 0x00, 0x01, 0x00})},
      {"PUBACK header flags", bytes({0x42, 0x02, 0x00, 0x01})},
      {"PUBREL without its flag bit", bytes({0x60, 0x02, 0x00, 0x01})},
      {"SUBACK without codes", bytes({0x90, 0x02, 0x00, 0x01})},
      {"SUBSCRIBE without filters", bytes({0x82, 0x02, 0x00, 0x01})},
      {"SUBSCRIBE QoS 3", bytes({0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 't', 0x03})},
      {"SUBSCRIBE header flags", bytes({0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 't', 0x01})},
      {"PINGRESP with body", bytes({0xD0, 0x01, 0x00})},
      {"PINGREQ header flags", bytes({0xC1, 0x00})},
      {"CONNECT truncated client id", bytes({0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                             0x00, 0x1E, 0x00, 0x05, 'X'})},
      {"CONNECT reserved flag", bytes({0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x03, 0x00,
                                       0x1E, 0x00, 0x01, 'X'})},
      {"CONNECT trailing bytes", bytes({0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                        0x00, 0x1E, 0x00, 0x01, 'X', 'Z'})},
  };
  for (const Case& c : cases) {
    DecodeResult decoded = decodePacket(c.input);
    EXPECT_EQ(decoded.status, DecodeStatus::Malformed) << c.what;
    // Nothing is consumed from a malformed packet, so a caller gets no offset from which to carry
    // on.
    EXPECT_EQ(decoded.consumed, 0u) << c.what;
  }
}

// The exact wording is pinned for codes 1 to 5. For 6 the test just requires some text, so that an
// unknown code still counts as a refusal, and 0 must give none.
TEST(MqttPacketsTest, RefusalTexts) {
  struct Case {
    std::uint8_t code;
    const char* text;
  } cases[] = {
      {1, "unacceptable protocol version"}, {2, "identifier rejected"}, {3, "server Unavailable"},
      {4, "bad user name or password"},     {5, "not Authorized"},
  };
  EXPECT_EQ(connackRefusalText(0), std::nullopt);
  for (const Case& c : cases) EXPECT_EQ(connackRefusalText(c.code), c.text);
  EXPECT_TRUE(connackRefusalText(6).has_value());
}

}  // namespace
}  // namespace nas::mqtt
