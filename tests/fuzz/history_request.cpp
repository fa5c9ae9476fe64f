// The texts of a history request that reach a statement (formula, filter, bucket unit, codes) or
// an answer (time zone and the server's times): checks never fail badly, and what they admit
// can hold no quote, semicolon, backslash or comment.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv::storage::history;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto e = formulaExpression(text, "value")) mustBeInert(*e);
      break;
    case 1:
      if (checkFilter(text)) mustBeInert(text);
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
    default:
      if (auto z = Zone::load("Europe/Moscow")) (void)z->rfc3339(text);
      (void)Zone::load(std::string(text));
      break;
  }
  return 0;
}
