/*
 * Implements the client half of RFC 6455 for the MQTT tunnel. clientFrame builds masked frames,
 * FrameReader cuts server frames out of byte chunks of any size, and Handshake builds the upgrade
 * request with a fresh key and then checks the answer head as it arrives. FrameReader keeps only a
 * frame head, or a control frame with its payload, in buffer_. A data frame's payload passes
 * straight through in pieces, with dataLeft_ counting what remains. Handshake::feed must get the
 * answer bytes in order, and whatever follows the head is kept in early because it may already be
 * frames.
 */
#include "platform/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace klv::ws {

namespace {

// The fixed GUID that RFC 6455 appends to the client key before hashing with SHA-1 to form
// Sec-WebSocket-Accept.
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

// Every client frame carries FIN and a mask, as RFC 6455 requires of clients. The length takes 7
// bits, or 16 bits after 126, or 64 bits after 127, big-endian: a 300-byte payload gives 0x80|126,
// 0x01, 0x2C. The reserve covers the largest head, 2 + 8 length bytes + 4 mask bytes.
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
  // The mask comes from OpenSSL's random source; if that call fails, a fixed mask is used so a
  // frame is still produced.
  if (RAND_bytes(mask, sizeof mask) != 1) std::memset(mask, 0x5a, sizeof mask);
  out.append(reinterpret_cast<const char*>(mask), 4);
  size_t start = out.size();
  out.append(payload);
  // Each payload byte is XORed with mask byte i mod 4.
  for (size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
  return out;
}

// Returns the total byte count the buffered frame needs, which grows as more of the head is known.
// It asks for 2 until both first bytes are in, then 4 or 10 once the 7-bit length announces an
// extended length. For a control frame the payload is included, so the caller gathers it whole;
// for a data frame only the head counts. Errors come from reserved bits, a set mask bit, unknown
// opcodes, a 64-bit length with its top bit set, or a control frame that is longer than 125 or not
// final.
Result<size_t> FrameReader::needed() const {
  if (buffer_.size() < 2) return size_t(2);
  auto b = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
  bool fin = b(0) & 0x80;
  uint8_t opcode = b(0) & 0x0f;
  if (b(0) & 0x70) return Error("websocket: reserved bits set");
  if (b(1) & 0x80) return Error("websocket: masked frame from the server");
  if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
      opcode != kPing && opcode != kPong)
    return Error("websocket: unknown opcode " + std::to_string(opcode));
  uint64_t length = b(1) & 0x7f;
  size_t head = length == 126 ? 4 : length == 127 ? 10 : 2;
  if (buffer_.size() < head) return head;
  if (length == 126) {
    length = uint64_t(b(2)) << 8 | b(3);
  } else if (length == 127) {
    if (b(2) & 0x80) return Error("websocket: frame length out of range");
    length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | b(2 + i);
  }
  bool control = opcode >= 8;
  if (control && (length > 125 || !fin)) return Error("websocket: bad control frame");
  return control ? head + static_cast<size_t>(length) : head;
}

// Consumes the whole chunk and appends pieces to out in order. While dataLeft_ is nonzero, bytes
// go straight out as part of the current data frame. Otherwise bytes go into buffer_ only up to
// what needed() asks, so bytes of the next frame are never swallowed. A chunk that ends mid-head
// leaves the partial head in buffer_ for the next call.
Status FrameReader::feed(std::string_view bytes, std::vector<Frame>& out) {
  while (!bytes.empty()) {
    if (dataLeft_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(dataLeft_, bytes.size()));
      dataLeft_ -= n;
      // end is true only for the piece that takes the payload's last byte. A 1000-byte frame
      // arriving as 600 and then 400 bytes gives a piece with end false, then one with end true.
      out.push_back(Frame{dataOpcode_, dataFin_, std::string(bytes.substr(0, n)), dataLeft_ == 0});
      bytes.remove_prefix(n);
      continue;
    }
    // A head, and a control frame's payload, are collected whole; they are short.
    auto need = needed();
    if (!need) return need.error();
    while (buffer_.size() < *need && !bytes.empty()) {
      size_t n = std::min(*need - buffer_.size(), bytes.size());
      buffer_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      need = needed();  // the length's own bytes may tell that more is needed
      if (!need) return need.error();
    }
    // The chunk ran out before the head was whole, so the rest waits for the next call.
    if (buffer_.size() < *need) break;
    auto b = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
    uint8_t opcode = b(0) & 0x0f;
    bool fin = b(0) & 0x80;
    if (opcode >= 8) {
      size_t head = (b(1) & 0x7f) == 126 ? 4 : 2;
      out.push_back(Frame{opcode, fin, buffer_.substr(head), true});
      buffer_.clear();
      continue;
    }
    uint64_t length = b(1) & 0x7f;
    if (length == 126) {
      length = uint64_t(b(2)) << 8 | b(3);
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | b(2 + i);
    }
    // A data frame's head is dropped once it is parsed; from here its payload is counted down in
    // dataLeft_ rather than buffered.
    buffer_.clear();
    dataOpcode_ = opcode;
    dataFin_ = fin;
    dataLeft_ = length;
    // A zero-length data frame would otherwise yield no piece at all, so an empty piece with end
    // set is emitted.
    if (length == 0) out.push_back(Frame{opcode, fin, std::string(), true});
  }
  return {};
}

// Sixteen random bytes, base64-encoded, make the 24-character Sec-WebSocket-Key.
std::string newKey() {
  auto bytes = crypto::randomBytes(16);
  return crypto::base64Encode(bytes ? *bytes : std::string(16, 'k'));
}

// The mqtt subprotocol is requested, but checkUpgradeResponse does not require the server to echo
// it.
std::string upgradeRequest(const std::string& hostHeader, const std::string& path,
                           const std::string& key) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

// Splitting on newline and trimming lets heads with CRLF or bare LF both parse. Header names
// compare case-insensitively, Connection only needs to contain upgrade, and a repeated header
// keeps its last value. The accept value must equal base64 of SHA-1 over the key followed by the
// GUID.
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

// The port goes into Host only when it differs from the scheme's default, 443 with TLS and 80
// without. A host containing a colon is taken as an IPv6 literal and bracketed: ::1 on port 8080
// gives [::1]:8080.
Handshake::Handshake(const Endpoint& e) : key_(newKey()) {
  bool defaultPort = e.port == (e.tls ? 443 : 80);
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  request_ = upgradeRequest(defaultPort ? host : host + ":" + std::to_string(e.port), e.path, key_);
}

// Accumulates the answer until the blank line that ends the head. Until that line arrives, more
// than kMaxHead bytes is an error; anything less returns nullopt to ask for more bytes.
std::optional<Status> Handshake::feed(std::string_view bytes) {
  answer_.append(bytes);
  auto end = answer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (answer_.size() > kMaxHead) return Status(Error("websocket: answer head too large"));
    return std::nullopt;
  }
  if (auto st = checkUpgradeResponse(std::string_view(answer_).substr(0, end), key_); !st)
    return st;
  // Everything after the blank line is handed over, since the server may have sent its first
  // frames right after the head.
  early = answer_.substr(end + 4);
  return Status();
}

}  // namespace klv::ws
