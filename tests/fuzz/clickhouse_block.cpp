// A data block from a ClickHouse server's native port: it decodes, asks for more bytes, or is
// refused; a decoded block's cells scan as every type without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clickhouse/native.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv::clickhouse;
  native::Reader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  auto block = native::decodeBlock(reader, kRevision);
  if (!block || !*block) return 0;
  const Rows& rows = **block;
  for (size_t r = 0; r < rows.size() && r < 64; ++r)
    for (size_t c = 0; c < rows.columns.size(); ++c) {
      (void)rows.int64(r, c);
      (void)rows.float64(r, c);
      (void)rows.timeMs(r, c);
    }
  return 0;
}
