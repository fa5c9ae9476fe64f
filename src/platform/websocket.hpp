#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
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

// A frame from the server: data frames carry MQTT bytes, control frames are answered.
struct Frame {
  uint8_t opcode = kBinary;
  bool fin = true;
  std::string payload;
};

// A masked client frame.
std::string clientFrame(uint8_t opcode, std::string_view payload);

// Cuts server frames out of a byte stream; what is incomplete stays until more arrives. Masked
// frames, oversized frames and malformed control frames are errors: the connection must end.
class FrameReader {
 public:
  static constexpr uint64_t kMaxFrame = 64ull << 20;
  Status feed(std::string_view bytes, std::vector<Frame>& out);
  size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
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

// Connects, shakes hands (TLS with the certificate and host name verified, then the upgrade) and
// returns the stream in non-blocking mode. Waits at most until `deadline`, or until `stop`.
Result<Stream> dial(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop = {});

}  // namespace klv::ws
