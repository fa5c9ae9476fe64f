#pragma once

#include <string>
#include <string_view>

namespace klv::rpc {

// Enciphers `plain` with AES-256-CFB under SHA-256 of `key`: base64 of a random 16-byte vector
// followed by the cipher text. Empty when the random source fails.
std::string KeyEncrypt(std::string_view key, std::string_view plain);
// The reverse. Any defect (bad base64, fewer than 16 bytes) gives the empty text; a wrong key
// gives bytes that the caller's JSON decoding rejects.
std::string KeyDecrypt(std::string_view key, std::string_view enciphered);

}  // namespace klv::rpc
