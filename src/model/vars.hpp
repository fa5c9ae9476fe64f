#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/small_lock.hpp"

namespace klv::vars {

// One named, typed setting of an equipment.
struct Variable {
  std::string name;
  std::string type;  // number, string or boolean
  std::string description;
  Box<std::string> exampleUrl;
  Box<std::string> exampleText;
  int64_t min = 0;
  int64_t max = 0;
  Json value;
  bool hide = false;
  bool secure = false;
  bool readOnly = false;
  bool required = false;
  bool needPin = false;

  Json toJson() const;
  static Result<Variable> fromJson(const Json& j);

  // The value when it has the JSON type its reader needs; nullopt otherwise.
  std::optional<double> number() const;
  std::optional<std::string> text() const;
  std::optional<bool> boolean() const;
};

using Map = std::map<std::string, Variable>;

// A variable an algorithm needs, with its default.
struct Declaration {
  std::string name;
  std::string type;
  std::string description;
  int64_t min = 0;
  int64_t max = 0;
  Json value;
  bool hide = false;
  bool secure = false;
  bool readOnly = false;
  bool required = false;
  bool needPin = false;
  std::optional<std::string> exampleUrl;
  std::optional<std::string> exampleText;

  Variable make() const;

  // A number setting or a text setting, with the common defaults for the rest.
  static Declaration number(std::string name, std::string description, int64_t min, int64_t max,
                            int64_t value);
  static Declaration text(std::string name, std::string description, std::string value);
};

// A number variable truncated to an integer when it lies within [min, max]; `fallback` when it
// is absent, not a number or outside.
int64_t integerIn(const std::optional<Variable>& v, int64_t min, int64_t max, int64_t fallback);

// Adds every declared variable that `variables` lacks; existing records are never touched.
// True when something was added.
bool checkVariables(Map& variables, const std::vector<Declaration>& declarations);

}  // namespace klv::vars
