#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_stream.hpp"
#include "platform/result.hpp"

// The client side of RFC 6455 as MQTT over websockets needs it: the upgrade handshake, masked
// binary frames out, frames in.
namespace klv::ws {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

// A frame from the server, or a piece of one: data frames are handed on as their bytes arrive
// (MQTT is a byte stream, so nothing waits for a whole frame); control frames come whole.
struct Frame {
  uint8_t opcode = kBinary;
  bool fin = true;
  std::string payload;
  // This piece ends its frame.
  bool end = true;
};

// A masked client frame.
std::string clientFrame(uint8_t opcode, std::string_view payload);

// Cuts server frames out of a byte stream. It holds at most a frame head and a control frame's
// payload, whatever lengths the server announces. Masked frames, malformed lengths and malformed
// control frames are errors: the connection must end.
class FrameReader {
 public:
  // A head (14 bytes at most) and a control payload (125 at most).
  static constexpr size_t kMaxBuffered = 14 + 125;
  Status feed(std::string_view bytes, std::vector<Frame>& out);
  size_t buffered() const { return buffer_.size(); }

 private:
  // Bytes the head (and a control frame's payload) in `buffer_` needs in all, or an error.
  Result<size_t> needed() const;

  std::string buffer_;
  uint64_t dataLeft_ = 0;  // of the data frame being handed on
  uint8_t dataOpcode_ = kBinary;
  bool dataFin_ = true;
};

// The upgrade request for `path` at `host` (with the port when it is not the scheme's) and the
// random key it carries.
std::string upgradeRequest(const std::string& hostHeader, const std::string& path,
                           const std::string& key);
std::string newKey();
// Checks the server's answer head (status line and headers, up to the blank line).
Status checkUpgradeResponse(std::string_view head, const std::string& key);

// A byte stream to the server: a socket, with TLS over it when `ssl` is set.
struct Stream : net::Stream {
  // Frames that came with the handshake's answer.
  std::string early;
};

struct Endpoint {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string path = "/";
  // Certificate authority file; empty: the system's store.
  std::string caFile;
};

// The client's side of the upgrade, without I/O: the request to send, then the server's answer
// as it comes.
class Handshake {
 public:
  static constexpr size_t kMaxHead = 16 << 10;
  explicit Handshake(const Endpoint& endpoint);
  const std::string& request() const { return request_; }
  // Nothing while the answer's head is incomplete; then whether it upgrades. The bytes after the
  // head (the first frames) are in `early`.
  std::optional<Status> feed(std::string_view bytes);
  std::string early;

 private:
  std::string key_;
  std::string request_;
  std::string answer_;
};

}  // namespace klv::ws
