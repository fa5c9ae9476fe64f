// What a websocket server sends: the upgrade answer and then frames, cut at any point. Frames
// must come out whole, in order, with nothing lost between two feeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/websocket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto end = in.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    (void)ws::checkUpgradeResponse(in.substr(0, end), "dGhlIHNhbXBsZSBub25jZQ==");
    in.remove_prefix(end + 4);
  }
  // The same bytes in one piece and byte by byte give the same frames.
  ws::FrameReader whole, pieces;
  std::vector<ws::Frame> a, b;
  Status sa = whole.feed(in, a);
  Status sb;
  for (size_t i = 0; i < in.size() && sb; ++i) sb = pieces.feed(in.substr(i, 1), b);
  if (static_cast<bool>(sa) != static_cast<bool>(sb)) std::abort();
  if (sa && a.size() != b.size()) std::abort();
  for (size_t i = 0; sa && i < a.size(); ++i)
    if (a[i].payload != b[i].payload || a[i].opcode != b[i].opcode) std::abort();
  return 0;
}
