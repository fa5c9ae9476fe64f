// A cron text from an equipment's variables: parsed, and its next fire times computed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/cron.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  if (size < 4) return 0;
  uint32_t offset;
  std::memcpy(&offset, data, sizeof offset);
  auto schedule =
      cron::Schedule::Parse(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));
  if (!schedule) return 0;
  int64_t t = 1'700'000'000'000 + static_cast<int64_t>(offset) * 1000;
  for (int i = 0; i < 3; ++i) {
    auto next = schedule->Next(t);
    if (!next) break;
    if (*next <= t) std::abort();  // strictly after
    t = *next;
  }
  return 0;
}
