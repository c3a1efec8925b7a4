/*
 * Checks both encoders against fixed input and output pairs, including empty input, each padding
 * length and bytes that are not text.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

TEST(CryptoTest, Md5HexMatchesKnownDigests) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5Hex(c.input), c.digest) << c.input;
  // The explicit length keeps the NUL and the "b" after it; hashing up to the NUL would give the
  // digest of "a", which the next check rules out.
  EXPECT_EQ(md5Hex(std::string("a\0b", 3)).size(), 32u);
  EXPECT_NE(md5Hex(std::string("a\0b", 3)), md5Hex("a"));
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(CryptoTest, Base64StandardAlphabetWithPadding) {
  struct Case {
    std::string input, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},
      {std::string(60, 'a'), repeated("YWFh", 20)},
  };
  for (const Case& c : cases) EXPECT_EQ(base64Encode(c.input), c.encoded) << c.input;
}

}  // namespace
}  // namespace nas
