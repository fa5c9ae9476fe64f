#include "storage/history.hpp"

#include <cctz/civil_time.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/strings.hpp"
#include "platform/time_zone.hpp"

namespace klv::storage::history {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// A decimal number at `i` (digits with at most one point); its length, 0 when none.
size_t numberAt(std::string_view s, size_t i) {
  size_t n = 0;
  bool point = false;
  while (i + n < s.size()) {
    char c = s[i + n];
    if (isDigit(c)) {
      ++n;
    } else if (c == '.' && !point) {
      point = true;
      ++n;
    } else {
      break;
    }
  }
  if (n == 0 || (n == 1 && point)) return 0;
  // A number must not run into a name ("1e5", "2x").
  if (i + n < s.size() && isWordChar(s[i + n])) return 0;
  return n;
}

// A number as the statement gets it: a point always has a digit on both sides.
std::string canonicalNumber(std::string_view n) {
  std::string out(n);
  if (out.front() == '.') out.insert(out.begin(), '0');
  if (out.back() == '.') out += '0';
  return out;
}

struct Token {
  enum Kind { end, word, number, sign, open, close } kind = end;
  std::string text;  // a word lower-cased, a number or a sign as written
  size_t at = 0;
};

// The words, numbers, signs and parentheses of an expression; anything else is refused.
class Lexer {
 public:
  Lexer(std::string_view key, std::string_view text) : key_(key), text_(text) {}

  Result<std::vector<Token>> tokens() const {
    std::vector<Token> out;
    for (size_t i = 0; i < text_.size();) {
      char c = text_[i];
      if (isBlank(c)) {
        ++i;
      } else if (c == '(' || c == ')') {
        out.push_back({c == '(' ? Token::open : Token::close, std::string(1, c), i});
        ++i;
      } else if (size_t n = numberAt(text_, i)) {
        out.push_back({Token::number, canonicalNumber(text_.substr(i, n)), i});
        i += n;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        size_t n = 0;
        while (i + n < text_.size() && isWordChar(text_[i + n])) ++n;
        out.push_back({Token::word, strings::lower(text_.substr(i, n)), i});
        i += n;
      } else if (size_t n = signAt(i)) {
        out.push_back({Token::sign, std::string(text_.substr(i, n)), i});
        i += n;
      } else {
        return refused(i, "is not admitted");
      }
    }
    out.push_back({Token::end, "", text_.size()});
    return out;
  }

  // The error names the key and the place; a long text is cut short in it.
  Error refused(size_t at, std::string_view why) const {
    constexpr size_t kShown = 100;
    std::string shown(text_.substr(0, kShown));
    if (text_.size() > kShown) shown += "...";
    return Error(std::string(key_) + ": \"" + shown + "\" " + std::string(why) + " at position " +
                 std::to_string(at + 1));
  }

 private:
  size_t signAt(size_t i) const {
    static const std::array<std::string_view, 12> kSigns = {"!=", "<>", "<=", ">=", "==", "+",
                                                            "-",  "*",  "/",  "=",  "<",  ">"};
    for (auto s : kSigns)
      if (text_.substr(i, s.size()) == s) return s.size();
    return 0;
  }

  std::string_view key_, text_;
};

// An expression as a tree: a word or number, an operator applied to one operand, or operands
// joined by operators of one precedence (written flat, so a long sum nests no deeper).
struct Node {
  enum Kind { leaf, unary, chain } kind = leaf;
  std::string text;  // leaf: what is written; unary: the operator
  std::vector<Node> operands;
  std::vector<std::string> signs;  // chain: the operators between the operands
};

// Every node but a leaf is written inside parentheses of its own (the outermost one too, unless
// `top`), so the statement's meaning never rests on the server's precedence and no admitted
// text can close a group it did not open. `depth` counts what a parser of the written text
// nests into (parentheses and prefix operators); `deepest` keeps its maximum.
void write(const Node& n, std::string& out, int depth, int& deepest, bool top = false) {
  deepest = std::max(deepest, depth);
  if (n.kind == Node::leaf) {
    out += n.text;
    return;
  }
  if (!top) {
    out += '(';
    deepest = std::max(deepest, ++depth);
  }
  if (n.kind == Node::unary) {
    out += n.text;
    if (isWordChar(n.text.back())) out += ' ';
    write(n.operands[0], out, depth + 1, deepest);
  } else {
    for (size_t i = 0; i < n.operands.size(); ++i) {
      if (i) out += ' ' + n.signs[i - 1] + ' ';
      write(n.operands[i], out, depth, deepest);
    }
  }
  if (!top) out += ')';
}

// Recursive descent over the tokens with a bound on nesting (parentheses and prefix operators),
// so that no text can exhaust the stack.
class Parser {
 public:
  Parser(const Lexer& lexer, std::vector<Token> tokens)
      : lexer_(lexer), tokens_(std::move(tokens)) {}

  const Token& peek() const { return tokens_[pos_]; }
  bool isSign(std::initializer_list<std::string_view> signs) const {
    if (peek().kind != Token::sign) return false;
    for (auto s : signs)
      if (peek().text == s) return true;
    return false;
  }
  bool isWord(std::string_view w) const { return peek().kind == Token::word && peek().text == w; }
  const Token& next() { return tokens_[pos_++]; }
  Error expected(std::string_view what) const {
    const Token& t = peek();
    if (t.kind == Token::end)
      return lexer_.refused(t.at, "ends where " + std::string(what) + " is expected");
    if (t.kind == Token::close)
      return lexer_.refused(t.at, "closes a parenthesis that is not open");
    return lexer_.refused(t.at, "has no " + std::string(what));
  }
  Status deeper(int depth) const {
    if (depth > kMaxNesting)
      return lexer_.refused(peek().at,
                            "nests deeper than " + std::to_string(kMaxNesting) + " levels");
    return {};
  }
  // The rest after a whole expression: nothing.
  Status finished() const {
    if (peek().kind == Token::end) return {};
    if (peek().kind == Token::close) return expected("");
    return lexer_.refused(peek().at, "has more after a whole expression");
  }
  // The tree as the statement gets it, refused when the written form nests deeper than a text
  // may (its own parentheses and prefix operators), so that it reads back as itself.
  Result<std::string> written(const Node& tree) const {
    std::string out;
    int deepest = 0;
    write(tree, out, 0, deepest, true);
    if (deepest > kMaxNesting)
      return lexer_.refused(0, "nests deeper than " + std::to_string(kMaxNesting) + " levels");
    return out;
  }
  // "(" inner ")": `inner` parses what is inside.
  template <class Inner>
  Result<Node> group(int depth, Inner inner) {
    size_t open = peek().at;
    next();
    if (auto st = deeper(depth + 1); !st) return st.error();
    auto n = inner(depth + 1);
    if (!n) return n;
    if (peek().kind != Token::close) {
      if (peek().kind == Token::end)
        return lexer_.refused(open, "opens a parenthesis that is not closed");
      return expected("closing parenthesis");
    }
    next();
    return n;
  }
  // Operands of one precedence joined by `signs` (words or signs).
  template <class Operand>
  Result<Node> chain(int depth, std::initializer_list<std::string_view> signs, bool words,
                     std::string_view writtenAs, Operand operand) {
    auto first = operand(depth);
    if (!first) return first;
    Node c{Node::chain, "", {std::move(*first)}, {}};
    for (;;) {
      std::string sign;
      for (auto s : signs)
        if (words ? isWord(s) : isSign({s}))
          sign = writtenAs.empty() ? std::string(s) : std::string(writtenAs);
      if (sign.empty()) break;
      next();
      auto more = operand(depth);
      if (!more) return more;
      c.signs.push_back(sign);
      c.operands.push_back(std::move(*more));
    }
    if (c.operands.size() == 1) return std::move(c.operands[0]);
    return c;
  }

 private:
  const Lexer& lexer_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// formula: sum; sum: product (+|- product)*; product: factor (*|/ factor)*;
// factor: - factor | + factor | Z | number | ( sum )
class FormulaParser {
 public:
  FormulaParser(Parser& p, std::string_view value) : p_(p), value_(value) {}

  Result<Node> sum(int depth) {
    return p_.chain(depth, {"+", "-"}, false, "", [this](int d) { return product(d); });
  }

 private:
  Result<Node> product(int depth) {
    return p_.chain(depth, {"*", "/"}, false, "", [this](int d) { return factor(d); });
  }
  Result<Node> factor(int depth) {
    const Token& t = p_.peek();
    if (p_.isSign({"-", "+"})) {
      if (auto st = p_.deeper(depth + 1); !st) return st.error();
      bool minus = p_.next().text == "-";
      auto operand = factor(depth + 1);
      if (!operand || !minus) return operand;
      return Node{Node::unary, "-", {std::move(*operand)}, {}};
    }
    if (t.kind == Token::word && t.text == "z") {
      p_.next();
      return Node{Node::leaf, std::string(value_), {}, {}};
    }
    if (t.kind == Token::number) return Node{Node::leaf, p_.next().text, {}, {}};
    if (t.kind == Token::open) return p_.group(depth, [this](int d) { return sum(d); });
    return p_.expected("Z, a number or an opening parenthesis");
  }

  Parser& p_;
  std::string_view value_;
};

// filter: or; or: and (OR and)*; and: not (AND not)*; not: NOT not | comparison;
// comparison: operand [(= == != <> < <= > >=) operand]; operand: column | [-]number | ( or )
class FilterParser {
 public:
  explicit FilterParser(Parser& p) : p_(p) {}

  Result<Node> any(int depth) {
    return p_.chain(depth, {"or"}, true, "OR", [this](int d) {
      return p_.chain(d, {"and"}, true, "AND", [this](int dd) { return negation(dd); });
    });
  }

 private:
  Result<Node> negation(int depth) {
    if (!p_.isWord("not")) return comparison(depth);
    if (auto st = p_.deeper(depth + 1); !st) return st.error();
    p_.next();
    auto operand = negation(depth + 1);
    if (!operand) return operand;
    return Node{Node::unary, "NOT", {std::move(*operand)}, {}};
  }
  Result<Node> comparison(int depth) {
    auto left = operand(depth);
    if (!left) return left;
    if (!p_.isSign({"=", "==", "!=", "<>", "<", "<=", ">", ">="})) return left;
    std::string sign = p_.next().text;
    auto right = operand(depth);
    if (!right) return right;
    return Node{
        Node::chain, "", {std::move(*left), std::move(*right)}, {sign == "==" ? "=" : sign}};
  }
  Result<Node> operand(int depth) {
    static const std::array<std::string_view, 7> kColumns = {"value",
                                                             "vers",
                                                             "level_alarm",
                                                             "is_alarm",
                                                             "time_deposit",
                                                             "time_last_change",
                                                             "time_last_change_level"};
    const Token& t = p_.peek();
    if (t.kind == Token::word) {
      for (auto c : kColumns)
        if (t.text == c) return Node{Node::leaf, p_.next().text, {}, {}};
      return p_.expected(
          "column of records (value, vers, level_alarm, is_alarm, time_deposit, "
          "time_last_change, time_last_change_level)");
    }
    if (t.kind == Token::number) return Node{Node::leaf, p_.next().text, {}, {}};
    if (p_.isSign({"-"})) {
      p_.next();
      if (p_.peek().kind != Token::number) return p_.expected("number after the minus");
      return Node{Node::leaf, "-" + p_.next().text, {}, {}};
    }
    if (t.kind == Token::open) return p_.group(depth, [this](int d) { return any(d); });
    return p_.expected("column, number or opening parenthesis");
  }

  Parser& p_;
};

}  // namespace

Result<std::string> formulaExpression(std::string_view formula, std::string_view value) {
  if (strings::trim(formula).empty()) return std::string(value);
  Lexer lexer("formula", formula);
  auto tokens = lexer.tokens();
  if (!tokens) return tokens.error();
  Parser p(lexer, std::move(*tokens));
  FormulaParser f(p, value);
  auto tree = f.sum(0);
  if (!tree) return tree.error();
  if (auto st = p.finished(); !st) return st.error();
  return p.written(*tree);
}

Result<std::string> filterExpression(std::string_view filter) {
  Lexer lexer("filter", filter);
  auto tokens = lexer.tokens();
  if (!tokens) return tokens.error();
  Parser p(lexer, std::move(*tokens));
  FilterParser f(p);
  auto tree = f.any(0);
  if (!tree) return tree.error();
  if (auto st = p.finished(); !st) return st.error();
  return p.written(*tree);
}

Result<std::string> bucketExpression(std::string_view interval, std::string_view column) {
  // Units of a day and more give a date: made a date-time of midnight UTC again. A second is the
  // time as a DateTime (the fraction of a DateTime64 cut off): toStartOfSecond takes DateTime64
  // only, and the hourly view keeps a DateTime.
  static const std::map<std::string, std::pair<const char*, bool>> kUnits = {
      {"second", {"toDateTime", false}},
      {"minute", {"toStartOfMinute", false}},
      {"hour", {"toStartOfHour", false}},
      {"day", {"toStartOfDay", false}},
      {"week", {"toMonday", true}},
      {"month", {"toStartOfMonth", true}},
      {"quarter", {"toStartOfQuarter", true}},
      {"year", {"toStartOfYear", true}}};
  auto unit = kUnits.find(strings::lower(strings::trim(interval)));
  if (unit == kUnits.end())
    return Error("interval: \"" + std::string(interval) +
                 "\" is not one of second, minute, hour, day, week, month, quarter, year");
  std::string e = std::string(unit->second.first) + "(" + std::string(column) + ")";
  return unit->second.second ? "toDateTime(" + e + ", 'UTC')" : e;
}

Result<std::string> normalizeCode(std::string_view code) {
  std::string c = strings::upper(code);
  bool ok = c.size() == 36;
  for (size_t i = 0; ok && i < c.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      ok = c[i] == '-';
    else
      ok = std::isxdigit(static_cast<unsigned char>(c[i])) != 0;
  }
  if (!ok) return Error("codeDataBases: \"" + std::string(code) + "\" is not a UUID");
  return c;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

Result<Zone> Zone::load(const std::string& name) {
  Zone z;
  if (!zoneinfo::load(name, z.tz_)) return Error("timeZona: unknown time zone \"" + name + "\"");
  return z;
}

std::string Zone::rfc3339(int64_t epochMs) const {
  auto tp = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>(
      std::chrono::milliseconds(epochMs));
  auto offset = tz_.lookup(std::chrono::time_point_cast<cctz::seconds>(tp)).offset;
  return cctz::format(offset == 0 ? "%Y-%m-%dT%H:%M:%E*SZ" : "%Y-%m-%dT%H:%M:%E*S%Ez", tp, tz_);
}

std::vector<bool> redundantRows(const std::vector<ShrunkRow>& rows,
                                const std::map<std::string, Neighbour>& before,
                                const std::map<std::string, Neighbour>& after, int64_t algorithm) {
  auto outside = [](const std::map<std::string, Neighbour>& m, const std::string& code) {
    auto it = m.find(code);
    return it == m.end() ? Neighbour{} : it->second;
  };
  std::vector<bool> redundant(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const ShrunkRow& r = rows[i];
    Neighbour prev = i > 0 && rows[i - 1].code == r.code
                         ? Neighbour{rows[i - 1].value, rows[i - 1].timeLastChange}
                         : outside(before, r.code);
    Neighbour next = i + 1 < rows.size() && rows[i + 1].code == r.code
                         ? Neighbour{rows[i + 1].value, rows[i + 1].timeLastChange}
                         : outside(after, r.code);
    bool sameChange =
        prev.timeLastChange == r.timeLastChange && next.timeLastChange == r.timeLastChange;
    redundant[i] = algorithm == 0 ? sameChange && prev.value == r.value && next.value == r.value
                                  : r.timeLastChange != 0 && sameChange;
  }
  return redundant;
}

Page page(size_t rows, int64_t page) {
  Page p;
  size_t pages = (rows + kPageRows - 1) / kPageRows;
  p.pages = static_cast<int64_t>(pages);
  // Compared as page numbers, so a far page cannot wrap around to the start.
  uint64_t index = page < 1 ? 0 : static_cast<uint64_t>(page) - 1;
  if (index >= pages) {
    p.first = p.last = rows;
    return p;
  }
  p.first = index * kPageRows;
  p.last = std::min(p.first + kPageRows, rows);
  return p;
}

namespace {

void appendField(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string cellText(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  if (cell.is_number_float()) return json::formatNumber(cell.get<double>());
  return json::dump(cell);
}

}  // namespace

Json Table::answer(bool asCsv) const {
  if (asCsv) {
    std::string out;
    auto line = [&out](const auto& fields, auto text) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        appendField(out, text(fields[i]));
      }
      out += '\n';
    };
    line(headers, [](const std::string& h) { return h; });
    for (const auto& r : rows) line(r, cellText);
    return out;
  }
  Json list = Json::array();
  for (const auto& r : rows) {
    Json record = Json::object();
    for (size_t i = 0; i < keys.size() && i < r.size(); ++i) record[keys[i]] = r[i];
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace klv::storage::history
