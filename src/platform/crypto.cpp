/*
 * Wraps OpenSSL for digests, HMAC, AES-256-CFB and random bytes, and adds hand-written hex, strict
 * base64 decoding, version 4 UUIDs and FNV-1a hashes. Failed OpenSSL calls show as an empty string
 * or nullopt.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace klv::crypto {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failure gives an empty string; success gives 32 bytes for SHA-256 and 16 for MD5.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

std::optional<std::string> cfb(bool encrypt, std::string_view key, std::string_view iv,
                               std::string_view in) {
  // Wrong key or IV sizes give nullopt before any OpenSSL call.
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // CFB keeps length equal to input length; the extra 16 bytes are slack for the final call and
  // resize trims to the bytes written.
  std::string out(in.size() + 16, '\0');
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  return digest(EVP_sha256(), data);
}
std::string md5(std::string_view data) {
  return digest(EVP_md5(), data);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xAB becomes "ab".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, size_t* badByte) {
  // Maps the standard alphabet to 0..63; anything else, including "=", gives -1.
  static const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const auto newline = [](char c) { return c == '\n' || c == '\r'; };
  const auto fail = [&](size_t at) -> std::optional<std::string> {
    if (badByte) *badByte = at;
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  // One quantum of four symbols at a time; padding ends the input.
  while (si < text.size()) {
    uint32_t bits = 0;
    size_t have = 0;
    bool end = false;
    while (have < 4) {
      if (si == text.size()) {
        // Input ending on a quantum boundary is complete; a partial quantum without padding fails.
        if (have == 0) return out;
        return fail(si - have);
      }
      char c = text[si++];
      if (int v = value(c); v >= 0) {
        bits = bits << 6 | static_cast<uint32_t>(v);
        ++have;
        continue;
      }
      if (newline(c)) continue;
      // A "=" after fewer than two symbols, or any byte outside the alphabet, fails at that byte.
      if (c != '=' || have < 2) return fail(si - 1);
      if (have == 2) {  // "==" expected: the first is read
        while (si < text.size() && newline(text[si])) ++si;
        if (si == text.size()) return fail(text.size());
        if (text[si] != '=') return fail(si - 1);
        ++si;
      }
      while (si < text.size() && newline(text[si])) ++si;
      // Only line breaks may follow the padding.
      if (si < text.size()) return fail(si);  // something after the padding
      end = true;
      break;
    }
    // Left-aligns the symbols in 24 bits: "TQ==" gives 19<<18 | 16<<12, whose top byte is 77, "M".
    bits <<= 6 * (4 - have);
    out.push_back(static_cast<char>(bits >> 16));
    // Two symbols give one byte, three give two, four give three.
    if (have > 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (have > 3) out.push_back(static_cast<char>(bits & 0xff));
    if (end) break;
  }
  return out;
}

std::optional<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return std::nullopt;
  return out;
}

std::string uuid4() {
  auto raw = randomBytes(16);
  if (!raw) return {};
  auto& b = *raw;
  // The high nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
  // the variant.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex(b);
  // The 32 hex digits split 8-4-4-4-12 give 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::optional<std::string> aes256CfbEncrypt(std::string_view key, std::string_view iv,
                                            std::string_view plain) {
  return cfb(true, key, iv, plain);
}

std::optional<std::string> aes256CfbDecrypt(std::string_view key, std::string_view iv,
                                            std::string_view cipher) {
  return cfb(false, key, iv, cipher);
}

uint64_t fnv1a64(std::string_view data) {
  // Standard 64-bit FNV offset basis; each byte is XORed in and then multiplied by the FNV prime,
  // wrapping modulo 2^64.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

uint32_t fnv1a32(std::string_view data) {
  // Same scheme with the 32-bit constants, wrapping modulo 2^32.
  uint32_t h = 2166136261U;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619U;
  }
  return h;
}

}  // namespace klv::crypto
