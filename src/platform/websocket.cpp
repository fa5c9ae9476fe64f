#include "platform/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace klv::ws {

namespace {

constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxHead = 16 << 10;

}  // namespace

std::string clientFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  unsigned char mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) std::memset(mask, 0x5a, sizeof mask);
  out.append(reinterpret_cast<const char*>(mask), 4);
  size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
  return out;
}

Status FrameReader::feed(std::string_view bytes, std::vector<Frame>& out) {
  buffer_.append(bytes);
  size_t at = 0;
  for (;;) {
    size_t left = buffer_.size() - at;
    if (left < 2) break;
    auto b = [&](size_t i) { return static_cast<unsigned char>(buffer_[at + i]); };
    bool fin = b(0) & 0x80;
    uint8_t opcode = b(0) & 0x0f;
    if (b(0) & 0x70) return Error("websocket: reserved bits set");
    if (b(1) & 0x80) return Error("websocket: masked frame from the server");
    uint64_t length = b(1) & 0x7f;
    size_t head = 2;
    if (length == 126) {
      if (left < 4) break;
      length = uint64_t(b(2)) << 8 | b(3);
      head = 4;
    } else if (length == 127) {
      if (left < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | b(2 + i);
      head = 10;
    }
    bool control = opcode >= 8;
    if (control && (length > 125 || !fin)) return Error("websocket: bad control frame");
    if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
        opcode != kPing && opcode != kPong)
      return Error("websocket: unknown opcode " + std::to_string(opcode));
    if (length > kMaxFrame) return Error("websocket: frame too large");
    if (left - head < length) break;
    out.push_back(Frame{opcode, fin, buffer_.substr(at + head, length)});
    at += head + length;
  }
  buffer_.erase(0, at);
  return {};
}

std::string newKey() {
  auto bytes = crypto::randomBytes(16);
  return crypto::base64Encode(bytes ? *bytes : std::string(16, 'k'));
}

std::string upgradeRequest(const std::string& hostHeader, const std::string& path,
                           const std::string& key) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

Status checkUpgradeResponse(std::string_view head, const std::string& key) {
  auto lines = strings::split(head, '\n');
  if (lines.empty()) return Error("websocket: empty answer");
  std::string status(strings::trim(lines[0]));
  auto parts = strings::split(status, ' ');
  if (parts.size() < 2 || !strings::startsWith(parts[0], "HTTP/1.") || parts[1] != "101")
    return Error("websocket: upgrade refused: " + strings::clip(status, 120));
  bool upgrade = false, connection = false;
  std::string accept;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = strings::lower(strings::trim(std::string_view(lines[i]).substr(0, colon)));
    std::string value(strings::trim(std::string_view(lines[i]).substr(colon + 1)));
    if (name == "upgrade") upgrade = strings::iequals(value, "websocket");
    if (name == "connection")
      connection = strings::lower(value).find("upgrade") != std::string::npos;
    if (name == "sec-websocket-accept") accept = value;
  }
  if (!upgrade || !connection) return Error("websocket: the answer does not upgrade");
  unsigned char digest[20];
  std::string material = key + kGuid;
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha1(), nullptr);
  if (accept != crypto::base64Encode(std::string_view(reinterpret_cast<char*>(digest), len)))
    return Error("websocket: wrong Sec-WebSocket-Accept");
  return {};
}

Result<Stream> dial(const Endpoint& e, std::chrono::steady_clock::time_point until,
                    std::stop_token stop) {
  net::Limit deadline{until, stop};
  auto fd = net::connectTcp(e.host, e.port, deadline);
  if (!fd) return fd.error();
  Stream s;
  s.fd = *fd;
  auto fail = [&](Status st) {
    s.close();
    return st.error();
  };
  if (e.tls) {
    if (auto st = net::startTls(s, e.host, e.caFile, deadline); !st) return fail(st);
  }
  bool defaultPort = e.port == (e.tls ? 443 : 80);
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  std::string key = newKey();
  std::string request =
      upgradeRequest(defaultPort ? host : host + ":" + std::to_string(e.port), e.path, key);
  if (auto st = net::writeAll(s, request, deadline); !st)
    return fail(Error("websocket: " + st.message()));
  std::string answer;
  size_t end;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxHead) return fail(Error("websocket: answer head too large"));
    auto more = net::readSome(s, deadline);
    if (!more) return fail(Error("websocket: " + more.message()));
    if (more->empty()) return fail(Error("websocket: connection closed during the upgrade"));
    answer += *more;
  }
  if (auto st = checkUpgradeResponse(std::string_view(answer).substr(0, end), key); !st)
    return fail(st);
  s.early = answer.substr(end + 4);
  return s;
}

}  // namespace klv::ws
