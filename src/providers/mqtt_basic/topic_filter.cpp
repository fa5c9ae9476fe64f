/*
 * Tells whether a topic matches a subscription filter by splitting both at '/' and comparing them
 * level by level, where a "+" or "#" filter level accepts any text.
 */
#include "providers/mqtt_basic/topic_filter.hpp"

#include <algorithm>

namespace klv::mqttBasic {

bool topicMatches(std::string_view filter, std::string_view topic) {
  size_t filterLevels = std::count(filter.begin(), filter.end(), '/') + 1;
  size_t topicLevels = std::count(topic.begin(), topic.end(), '/') + 1;
  if (topicLevels < filterLevels) return false;
  // A "#" anywhere in the filter lets the topic run deeper without those levels being checked:
  // "a/#" against "a/b/c" compares only "a" and "#", and matches.
  if (topicLevels != filterLevels && filter.find('#') == std::string_view::npos) return false;
  size_t f = 0, t = 0;
  for (size_t level = 0; level < filterLevels; ++level) {
    size_t fe = filter.find('/', f);
    size_t te = topic.find('/', t);
    std::string_view fl = filter.substr(f, fe == std::string_view::npos ? fe : fe - f);
    std::string_view tl = topic.substr(t, te == std::string_view::npos ? te : te - t);
    if (fl != "+" && fl != "#" && fl != tl) return false;
    f = fe == std::string_view::npos ? filter.size() : fe + 1;
    t = te == std::string_view::npos ? topic.size() : te + 1;
  }
  return true;
}

}  // namespace klv::mqttBasic
