#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace klv::clickhouse {

// A value bound into a statement: NULL, a boolean, an integer, a float or a text.
using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string>;

// 'text' with every quote, backslash and control byte escaped: whatever the text holds, it stays
// one string literal.
std::string quoteString(std::string_view text);
// `name` with backquotes and backslashes escaped.
std::string quoteIdentifier(std::string_view name);
// The literal of a value as the server reads it.
std::string literal(const Value& value);

// Substitutes each `?` outside quotes and comments with the literal of the next value. Fails when
// the counts differ.
Result<std::string> bind(std::string_view statement, const std::vector<Value>& values);

}  // namespace klv::clickhouse
