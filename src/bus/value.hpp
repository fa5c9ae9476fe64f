#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace klv::types {

// The published state of one parameter.
struct Value {
  std::string name;                // cP
  int64_t channel = 0;             // ch
  std::optional<int64_t> value;    // vL
  std::optional<int64_t> deposit;  // tD
  std::optional<int64_t> changed;  // tC
  std::optional<int64_t> alarmStart;  // tA
  bool alarm = false;                 // iA
  std::optional<int64_t> level;       // aL
  int64_t version = 0;                // pz
  std::string targetFlags;            // tgF
  std::optional<std::string> label;   // lt
  int64_t reserved = 0;               // tL

  // Never written: the reference of the change delta and hysteresis, and the tC last published.
  int64_t lastChangedValue = 0;
  int64_t lastPublished = 0;

  Json toJson() const;
  static Result<Value> fromJson(const Json& j);
};

// What a parameter keeps of its value; the published record adds the identity and the target
// flags.
struct State {
  std::optional<int64_t> value;
  std::optional<int64_t> deposit;
  std::optional<int64_t> changed;
  std::optional<int64_t> alarmStart;
  std::optional<int64_t> level;
  int64_t lastChangedValue = 0;
  int64_t lastPublished = 0;
  bool alarm = false;

  // The record without a list label (the parameter adds it).
  Value toValue(const std::string& name, int64_t channel) const;
};

// One addressing attribute of a provider, shown to clients.
struct Attribute {
  std::string name;
  std::string description;
  bool required = false;

  Json toJson() const;
};

using Attributes = std::map<int, Attribute>;

}  // namespace klv::types

namespace klv::codes {

inline constexpr const char* kByte = "$B_BYTE";
inline constexpr const char* kNumber = "$B_NUMBER";
inline constexpr const char* kPercent = "$B_PERCENT";
inline constexpr const char* kRelay = "$B_RELAY";
inline constexpr const char* kTemperature = "$B_TEMPERATURE";
inline constexpr const char* kTime = "$B_TIME";

inline constexpr const char* kBit = "$M_bit";
inline constexpr const char* kCelsius = "$M_celsius";
inline constexpr const char* kKilobyte = "$M_kilobyte";
inline constexpr const char* kList = "$M_list";
inline constexpr const char* kMillisecond = "$M_millisecond";
inline constexpr const char* kMeasureNumber = "$M_number";
inline constexpr const char* kMeasurePercent = "$M_percent";
inline constexpr const char* kSecond = "$M_second";
inline constexpr const char* kString = "$M_string";

}  // namespace klv::codes
