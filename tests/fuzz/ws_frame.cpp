// What a websocket server sends: the upgrade answer and then frames, cut at any point. The same
// bytes in one piece and byte by byte give the same frames, and the reader never holds more than
// a frame head and a control payload, whatever lengths the frames announce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/websocket.hpp"

namespace {

// The pieces put back together into whole frames.
std::vector<klv::ws::Frame> whole(const std::vector<klv::ws::Frame>& pieces) {
  std::vector<klv::ws::Frame> out;
  bool open = false;
  for (const auto& p : pieces) {
    if (!open) out.push_back(klv::ws::Frame{p.opcode, p.fin, std::string(), true});
    if (out.back().opcode != p.opcode || out.back().fin != p.fin) std::abort();
    out.back().payload += p.payload;
    open = !p.end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto end = in.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    (void)ws::checkUpgradeResponse(in.substr(0, end), "dGhlIHNhbXBsZSBub25jZQ==");
    ws::Handshake handshake(ws::Endpoint{false, "h", 80, "/", ""});
    (void)handshake.feed(in);
    in.remove_prefix(end + 4);
  }
  ws::FrameReader once, pieces;
  std::vector<ws::Frame> a, b;
  Status sa = once.feed(in, a);
  if (once.buffered() > ws::FrameReader::kMaxBuffered) std::abort();
  Status sb;
  for (size_t i = 0; i < in.size() && sb; ++i) {
    sb = pieces.feed(in.substr(i, 1), b);
    if (pieces.buffered() > ws::FrameReader::kMaxBuffered) std::abort();
  }
  if (static_cast<bool>(sa) != static_cast<bool>(sb)) std::abort();
  if (!sa) return 0;
  auto wa = whole(a), wb = whole(b);
  if (wa.size() != wb.size()) std::abort();
  for (size_t i = 0; i < wa.size(); ++i)
    if (wa[i].payload != wb[i].payload || wa[i].opcode != wb[i].opcode) std::abort();
  return 0;
}
