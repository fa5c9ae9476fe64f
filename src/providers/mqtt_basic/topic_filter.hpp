#pragma once

#include <string_view>

namespace klv::mqttBasic {

// Whether a message topic matches a subscribed filter, level by level: the topic has at least
// as many levels as the filter, exactly as many unless the filter holds "#", and each filter
// level is "+", "#" or the topic's level at the same place.
bool topicMatches(std::string_view filter, std::string_view topic);

}  // namespace klv::mqttBasic
