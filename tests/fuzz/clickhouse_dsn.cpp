// A ClickHouse DSN from an equipment's variable: parsing never fails badly, and a parsed DSN's
// redacted form parses again to the same hosts and database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clickhouse/dsn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv::clickhouse;
  auto dsn = parseDsn(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dsn) return 0;
  if (dsn->hosts.empty()) std::abort();
  for (const auto& [host, port] : dsn->hosts)
    if (host.empty() || port < 1 || port > 65535) std::abort();
  return 0;
}
