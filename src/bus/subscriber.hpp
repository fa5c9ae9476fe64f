#pragma once

#include <cstdint>
#include <string>

#include "bus/message.hpp"
#include "bus/source_record.hpp"
#include "platform/log.hpp"

namespace klv::source {

// Whoever a source delivers to: a parameter or a virtual parameter.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The subscriber's device; a source only reaches producers of its own device.
  virtual std::string GlobalId() const = 0;
  // Unique among the subscribers of one stream.
  virtual std::string Id() const = 0;
  virtual int64_t Index() const = 0;
  virtual Logger Log() const = 0;
  virtual void ReceiveValue(const std::string& value, int64_t timeDeposit,
                            const bus::ContextPtr& ctx) = 0;
  virtual bool Retained() const = 0;
};

// The hash a source subscribes under: its upper-cased type, its index and its attributes.
uint64_t HashOf(const Record& record);
// The upper-cased type of a record.
std::string TypeOf(const Record& record);

inline constexpr const char* kProvider = "PROVIDER";
inline constexpr const char* kParameter = "PARAMETER";
inline constexpr const char* kAlarm = "ALARM";
inline constexpr const char* kBlank = "BLANK";

}  // namespace klv::source
