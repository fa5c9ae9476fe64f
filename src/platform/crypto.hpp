#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace klv::crypto {

// The system's store of trusted certificate authorities (a hashed directory).
inline constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// Raw digests as byte strings.
std::string sha256(std::string_view data);
std::string md5(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

std::string hex(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet) with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict: padding required, no white space; nullopt on any defect.
// Decodes as the standard decoders of our peers do: "=" padding required, line breaks ignored,
// nothing after the padding. On failure, `badByte` (when given) receives the offset of the first
// byte that is wrong ("illegal base64 data at input byte N").
std::optional<std::string> base64Decode(std::string_view text, size_t* badByte = nullptr);

// Bytes from the operating system's secure random source; nullopt when it fails.
std::optional<std::string> randomBytes(size_t n);
// Random UUID, version 4, lower-case with hyphens (36 characters); empty on failure.
std::string uuid4();

// AES-256 in CFB mode with 128-bit segments, no padding. `key` is 32 bytes, `iv` 16 bytes.
std::optional<std::string> aes256CfbEncrypt(std::string_view key, std::string_view iv,
                                            std::string_view plain);
std::optional<std::string> aes256CfbDecrypt(std::string_view key, std::string_view iv,
                                            std::string_view cipher);

uint64_t fnv1a64(std::string_view data);
uint32_t fnv1a32(std::string_view data);

}  // namespace klv::crypto
