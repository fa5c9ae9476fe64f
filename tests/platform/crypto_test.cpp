/*
 * Checks the crypto helpers against fixed outputs. It covers SHA-256, MD5 and HMAC-SHA256 in hex,
 * FNV-1a in 64 and 32 bits, and base64 in both directions. Decoding is strict and reports where
 * the first bad byte is. It also checks the form of version-4 UUIDs and an AES-256-CFB round trip.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace klv::crypto {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(hmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(base64Encode(md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Crypto, Fnv1a) {
  // With no input bytes to mix in, the 64-bit hash is the FNV-1a offset basis itself.
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cU);
}

struct Base64Case {
  const char* text;
  std::optional<std::string> decoded;
  size_t badByte = 0;  // when not decoded
};

class Base64Decode : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, IsStrictAndNamesTheFirstBadByte) {
  // bad starts at 99, so a matching position proves that base64Decode wrote it. On success the
  // position is not checked.
  size_t bad = 99;
  EXPECT_EQ(base64Decode(GetParam().text, &bad), GetParam().decoded);
  if (!GetParam().decoded) EXPECT_EQ(bad, GetParam().badByte);
}

// CR and LF between groups are skipped. An incomplete final group is reported at its first byte,
// as with Zg at 0 and Zm9vYg at 4. A foreign character is reported at its own index. Padding that
// is misplaced, too long, cut short or followed by data is refused: Zm8=Zm8= fails at 4.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(Base64Case{"", std::string()}, Base64Case{"Zm9v", std::string("foo")},
                      Base64Case{"Zm8=", std::string("fo")}, Base64Case{"Zg==", std::string("f")},
                      Base64Case{"Zm9v\r\nYmFy", std::string("foobar")},
                      Base64Case{"Zg", std::nullopt, 0}, Base64Case{"Zm9vYg", std::nullopt, 4},
                      Base64Case{"AAAA*AAA", std::nullopt, 4},
                      Base64Case{"Zm9v!A==", std::nullopt, 4}, Base64Case{"Z===", std::nullopt, 1},
                      Base64Case{"=Zm9", std::nullopt, 0}, Base64Case{"Zg=", std::nullopt, 3},
                      Base64Case{"Zg=x", std::nullopt, 2}, Base64Case{"Zm8=Zm8=", std::nullopt, 4},
                      Base64Case{"%%%", std::nullopt, 0}));

TEST(Crypto, Uuid4IsRandomVersion4) {
  // The pattern requires version digit 4 and a variant digit of 8, 9, a or b. All 100 draws must
  // also differ.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// CFB adds no padding, so 17 bytes encrypt to 17 bytes. A 5-byte key is refused because AES-256
// takes 32 bytes.
TEST(Crypto, AesCfbRoundTripKeepsLength) {
  std::string key(32, 'k'), iv(16, 'i');
  std::string plain = "seventeen bytes!!";
  auto c = aes256CfbEncrypt(key, iv, plain);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), plain.size());
  EXPECT_EQ(aes256CfbDecrypt(key, iv, *c), plain);
  EXPECT_FALSE(aes256CfbEncrypt("short", iv, plain));
}

}  // namespace
}  // namespace klv::crypto
