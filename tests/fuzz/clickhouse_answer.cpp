// A ClickHouse answer in the tab-separated form with names and types: every cell of a decoded
// answer scans as every type without harm, and a text quoted as a literal reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clickhouse/literal.hpp"
#include "clickhouse/rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv::clickhouse;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto rows = decodeTabSeparated(input)) {
    for (size_t r = 0; r < rows->size(); ++r)
      for (size_t c = 0; c < rows->columns.size(); ++c) {
        (void)rows->text(r, c);
        (void)rows->int64(r, c);
        (void)rows->uint64(r, c);
        (void)rows->float64(r, c);
        (void)rows->timeMs(r, c);
      }
  }
  // The same bytes as a text: its literal, unescaped as the server's answer would be, is itself.
  std::string quoted = quoteString(input);
  auto back = decodeTabSeparated("t\nString\n" + quoted.substr(1, quoted.size() - 2) + "\n");
  if (!back || back->size() != 1 || *back->text(0, 0) != std::string(input)) std::abort();
  return 0;
}
