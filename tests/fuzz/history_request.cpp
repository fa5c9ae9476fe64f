// The texts of a history request that reach a statement (formula, filter, bucket unit, codes) or
// an answer (time zone and the server's times): checks never fail badly, and what they admit,
// put into the statement, leaves the statement's own conditions standing.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/history.hpp"

namespace {

void mustBeInert(std::string_view text) {
  for (char c : text)
    if (c == '\'' || c == '"' || c == '`' || c == ';' || c == '\\' || c == '#') std::abort();
  if (text.find("--") != std::string_view::npos || text.find("/*") != std::string_view::npos)
    std::abort();
}

// The written form, read on its own terms: only our words, numbers, signs, blanks and
// parentheses, and put into the statement's group "(...)" it never closes that group early and
// leaves none open.
void mustStayInItsGroup(std::string_view written) {
  mustBeInert(written);
  std::string wrapped = "1 AND (" + std::string(written) + ") AND 2";
  int depth = 0;
  size_t groupEnd = wrapped.size() - 7;  // the ")" before " AND 2"
  for (size_t i = 0; i < wrapped.size(); ++i) {
    char c = wrapped[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    bool inside = i >= 6 && i < groupEnd;
    if (inside && depth < 1) std::abort();  // the group closed before its end
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ' ' && c != '.' &&
        c != '(' && c != ')' && std::string_view("+-*/=!<>").find(c) == std::string_view::npos)
      std::abort();
  }
  if (depth != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv::storage::history;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto e = formulaExpression(text, "value")) {
        mustStayInItsGroup(*e);
        // Written with Z for Z, the form is the canonical form of its own tree.
        auto z = formulaExpression(text, "Z");
        auto again = z ? formulaExpression(*z, "Z") : z;
        if (!again || *again != *z) std::abort();
      }
      break;
    case 1:
      if (auto f = filterExpression(text)) {
        mustStayInItsGroup(*f);
        auto again = filterExpression(*f);
        if (!again || *again != *f) std::abort();
      }
      break;
    case 2:
      // Only the unit words are admitted; the expression is then one of our own.
      if (bucketExpression(text, "registration_time")) {
        std::string word;
        for (char c : text)
          if (!std::isspace(static_cast<unsigned char>(c))) word += c;
        if (word.size() > 7) std::abort();
      }
      break;
    case 3:
      if (auto c = normalizeCode(text)) mustBeInert(*c);
      break;
    default: {
      // Any instant a server could answer formats in any zone.
      int64_t ms = 0;
      for (size_t i = 0; i < text.size() && i < 8; ++i)
        ms = static_cast<int64_t>(static_cast<uint64_t>(ms) << 8 | static_cast<uint8_t>(text[i]));
      if (auto z = Zone::load("Europe/Moscow")) (void)z->rfc3339(ms);
      (void)Zone::load(std::string(text));
      break;
    }
  }
  return 0;
}
