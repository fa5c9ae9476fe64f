#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bus/source_record.hpp"
#include "bus/value.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace klv::bus {

// What every provider equipment offers the bus. The bus calls these without holding any lock of
// its own, so a provider may wait in them (for a broker's acknowledgement, say); the calls of one
// stream arrive one at a time and in order. A provider never calls back into the bus from them
// (it starts a task for that), and never calls into the bus, a parameter or a device while
// holding a lock of its own.
class Provider {
 public:
  virtual ~Provider() = default;
  // Addressing attributes by slot 0..4.
  virtual types::Attributes Attributes() const = 0;
  virtual void SendCommand(const source::AttributeList& attribute, const Json& command,
                           bool retained) = 0;
  virtual Status Subscribe(const source::AttributeList& attribute) = 0;
  virtual void Unsubscribe(const source::AttributeList& attribute) = 0;
};

// Providers that can read named streams at once on request.
class RequestCapable {
 public:
  virtual ~RequestCapable() = default;
  virtual void Request(const std::vector<uint64_t>& hashes) = 0;
  virtual std::pair<int, int> RequestState() = 0;
  virtual void RequestCancel() = 0;
};

}  // namespace klv::bus
