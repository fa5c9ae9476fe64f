/*
 * Registers or looks up the counter of values a provider put on the value queue, labelled by
 * device, source index as text, and algorithm.
 */
#include "bus/provider_metrics.hpp"

namespace klv::bus {

metrics::Counter& valuesReceived(metrics::Registry& registry, const std::string& globalId,
                                 int64_t index, const std::string& algorithm) {
  return registry.counter(
      "klv_provider_values_received_total",
      "Values a provider received from the field and put on the value queue.",
      {{"globalId", globalId}, {"index", std::to_string(index)}, {"algorithm", algorithm}});
}

}  // namespace klv::bus
