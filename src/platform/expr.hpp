#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace klv::expr {

struct Value;
using Array = std::vector<Value>;

// A value of the expression language: a number (always a double), a text, a boolean or an array.
struct Value {
  std::variant<double, std::string, bool, Array> v;

  bool isNumber() const { return v.index() == 0; }
  bool isText() const { return v.index() == 1; }
  bool isBool() const { return v.index() == 2; }
  bool isArray() const { return v.index() == 3; }
  double number() const { return std::get<0>(v); }
  const std::string& text() const { return std::get<1>(v); }
  bool boolean() const { return std::get<2>(v); }
  const Array& array() const { return std::get<3>(v); }
  bool operator==(const Value& o) const { return v == o.v; }
};

using Variables = std::map<std::string, Value, std::less<>>;

// Evaluates one expression: decimal and quoted literals, true and false, parentheses, arithmetic
// (+ - * / % **), comparison, && || !, bit operators (& | ^ << >> ~), =~ and !~ (RE2), `in` with
// an array literal ((a, b) or [a, b]) and the conditional ? :. Errors (syntax, unknown names,
// wrong operand types, division by zero) come back as values.
Result<Value> evaluate(std::string_view expression, const Variables& variables);

}  // namespace klv::expr
