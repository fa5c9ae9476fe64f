#pragma once

#include <cstdint>
#include <string>

#include "platform/metrics.hpp"

namespace klv::bus {

// The count of values a provider put on the value queue (labels globalId, index, algorithm).
metrics::Counter& valuesReceived(metrics::Registry& registry, const std::string& globalId,
                                 int64_t index, const std::string& algorithm);

}  // namespace klv::bus
