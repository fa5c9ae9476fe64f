#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace klv::rpc {

// Enciphers `plain` with AES-256-CFB under SHA-256 of `key`: base64 of a random 16-byte vector
// followed by the cipher text. Empty when the random source fails.
std::string KeyEncrypt(std::string_view key, std::string_view plain);
// The reverse. Any defect (bad base64, fewer than 16 bytes) gives the empty text; a wrong key
// gives bytes that the caller's JSON decoding rejects.
std::string KeyDecrypt(std::string_view key, std::string_view enciphered);

// Deciphers and reads the JSON inside. The error says how many bytes came out, never which nor
// where the JSON reader stopped: CFB is malleable, so a text that described the deciphered bytes
// would let whoever flips bits of a sniffed message and reads the error learn its plain text.
// The errors are for logs; replies use texts of their own.
Result<Json> DecryptJson(std::string_view key, std::string_view enciphered);

}  // namespace klv::rpc
