/*
 * Tests the key cipher. KeyEncrypt draws a fresh 16-byte vector on each call and puts it before
 * the AES-256-CFB text made under SHA-256 of the key, then encodes the whole in base64. KeyDecrypt
 * returns empty text for any input it cannot read.
 */
#include "rpc/cipher.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace klv::rpc {
namespace {

TEST(Cipher, RoundTripWithRandomVector) {
  std::string plain = R"({"exp":1700000000000,"code":"0001"})";
  std::string a = KeyEncrypt("secret", plain);
  std::string b = KeyEncrypt("secret", plain);
  EXPECT_NE(a, b);
  EXPECT_EQ(KeyDecrypt("secret", a), plain);
  EXPECT_EQ(KeyDecrypt("secret", b), plain);
  // 16 bytes of vector plus the text, in base64.
  EXPECT_EQ(crypto::base64Decode(a)->size(), 16 + plain.size());
  EXPECT_NE(KeyDecrypt("other", a), plain);
  EXPECT_EQ(KeyDecrypt("", KeyEncrypt("", "x")), "x");  // an empty key is a key too
}

TEST(Cipher, DefectsDecipherToEmptyText) {
  EXPECT_EQ(KeyDecrypt("k", "not base64!"), "");
  EXPECT_EQ(KeyDecrypt("k", crypto::base64Encode("short")), "");
  EXPECT_EQ(KeyDecrypt("k", ""), "");
  // Exactly 16 bytes is a vector with no body after it, and it too deciphers to empty text.
  EXPECT_EQ(KeyDecrypt("k", crypto::base64Encode(std::string(16, 'v'))), "");
}

TEST(Cipher, MatchesAes256Cfb128UnderSha256OfTheKey) {
  std::string iv(16, '\x01');
  auto body = crypto::aes256CfbEncrypt(crypto::sha256("k"), iv, "hello");
  ASSERT_TRUE(body);
  EXPECT_EQ(KeyDecrypt("k", crypto::base64Encode(iv + *body)), "hello");
}

}  // namespace
}  // namespace klv::rpc
