// A message topic from a broker against a subscribed filter: the input is "filter\0topic".
#include "providers/mqtt_basic/topic_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto split = in.find('\0');
  std::string_view filter = in.substr(0, split);
  std::string_view topic = split == std::string_view::npos ? in : in.substr(split + 1);
  bool match = mqttBasic::topicMatches(filter, topic);
  // A filter without wildcards matches exactly itself.
  if (filter.find_first_of("+#") == std::string_view::npos && match != (filter == topic))
    std::abort();
  // "#" alone matches every topic.
  if (!mqttBasic::topicMatches("#", topic)) std::abort();
  return 0;
}
