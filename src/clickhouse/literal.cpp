#include "clickhouse/literal.hpp"

#include <cmath>

#include "platform/json.hpp"

namespace klv::clickhouse {

namespace {

void escapeInto(std::string& out, std::string_view text, char quote) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += quote;
        } else if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string quoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  escapeInto(out, text, '\'');
  out += '\'';
  return out;
}

std::string quoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  escapeInto(out, name, '`');
  out += '`';
  return out;
}

std::string literal(const Value& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "NULL"; }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      if (std::isnan(v)) return "nan";
      if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
      return json::formatNumber(v);
    }
    std::string operator()(const std::string& v) const { return quoteString(v); }
  };
  return std::visit(Visitor{}, value);
}

Result<std::string> bind(std::string_view statement, const std::vector<Value>& values) {
  std::string out;
  out.reserve(statement.size() + values.size() * 8);
  size_t next = 0;
  enum { plain, single, dquote, backquote, line, block } state = plain;
  for (size_t i = 0; i < statement.size(); ++i) {
    char c = statement[i];
    char after = i + 1 < statement.size() ? statement[i + 1] : '\0';
    switch (state) {
      case plain:
        if (c == '?') {
          if (next >= values.size())
            return Error("clickhouse: the statement has more placeholders than the " +
                         std::to_string(values.size()) + " values given");
          out += literal(values[next++]);
          continue;
        }
        if (c == '\'')
          state = single;
        else if (c == '"')
          state = dquote;
        else if (c == '`')
          state = backquote;
        else if (c == '-' && after == '-')
          state = line;
        else if (c == '/' && after == '*')
          state = block;
        break;
      case single:
      case dquote:
      case backquote: {
        char quote = state == single ? '\'' : state == dquote ? '"' : '`';
        if (c == '\\' && i + 1 < statement.size()) {
          out += c;
          out += statement[++i];
          continue;
        }
        if (c == quote) state = plain;
        break;
      }
      case line:
        if (c == '\n') state = plain;
        break;
      case block:
        if (c == '*' && after == '/') {
          out += "*/";
          ++i;
          state = plain;
          continue;
        }
        break;
    }
    out += c;
  }
  if (next != values.size())
    return Error("clickhouse: " + std::to_string(values.size()) + " values given for " +
                 std::to_string(next) + " placeholders");
  return out;
}

}  // namespace klv::clickhouse
