#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bus/value.hpp"

namespace klv::bus {

// Named values that travel with a value.
struct Context {
  // parameter_value: the record of the parameter that stored the value.
  std::optional<types::Value> parameterValue;
  // full_message, retained, topic: what a provider received with the value.
  std::optional<std::string> fullMessage;
  std::optional<bool> retained;
  std::optional<std::string> topic;
};
using ContextPtr = std::shared_ptr<const Context>;

// One value on the value queue.
struct Message {
  std::string GlobalId;
  int64_t Index = 0;
  uint64_t Hash = 0;
  std::string Value;
  int64_t TimeDeposit = 0;
  ContextPtr Ctx;
};

}  // namespace klv::bus
