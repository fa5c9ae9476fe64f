/*
 * Enciphers RPC texts under a key hashed with SHA-256: the text form is base64 of a random 16-byte
 * vector followed by the AES-256-CFB cipher text. DecryptJson adds JSON reading on top of
 * KeyDecrypt.
 */
#include "rpc/cipher.hpp"

#include "platform/crypto.hpp"

namespace klv::rpc {

std::string KeyEncrypt(std::string_view key, std::string_view plain) {
  auto iv = crypto::randomBytes(16);
  if (!iv) return {};
  auto cipher = crypto::aes256CfbEncrypt(crypto::sha256(key), *iv, plain);
  if (!cipher) return {};
  return crypto::base64Encode(*iv + *cipher);
}

std::string KeyDecrypt(std::string_view key, std::string_view enciphered) {
  auto raw = crypto::base64Decode(enciphered);
  // Exactly 16 bytes pass and decipher to the empty text.
  if (!raw || raw->size() < 16) return {};
  std::string_view bytes(*raw);
  auto plain = crypto::aes256CfbDecrypt(crypto::sha256(key), bytes.substr(0, 16), bytes.substr(16));
  return plain ? *plain : std::string();
}

Result<Json> DecryptJson(std::string_view key, std::string_view enciphered) {
  std::string plain = KeyDecrypt(key, enciphered);
  // An enciphered empty text also lands here, since the empty result cannot be told apart from a
  // failure.
  if (plain.empty())
    return Error("nothing deciphered: not base64, or no more than the 16-byte vector");
  auto doc = json::parse(plain);
  if (!doc)
    return Error(std::to_string(plain.size()) + " deciphered bytes are not JSON (wrong key?)");
  return doc;
}

}  // namespace klv::rpc
