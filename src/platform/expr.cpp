/*
 * Evaluates expressions in three stages. lex turns the text into tokens and always ends them with
 * an end token. Parser builds a Node tree by recursive descent, with one method per precedence
 * level. eval walks that tree against the variable map and hands every binary operator except &&
 * and || to apply. Each stage returns an Error value instead of throwing, and evaluate stops at
 * the first one. The token count and the nesting depth are both capped, which bounds the recursion
 * in parsing and evaluation.
 */
#include "platform/expr.hpp"

#include <re2/re2.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/json.hpp"

namespace klv::expr {

namespace {

// Checked in ternary and unary. Depth grows by one for each ternary branch, parenthesis, list
// item, unary operator and ** exponent, but not along a chain of the same binary operator.
constexpr int kMaxDepth = 200;
// Long operator chains build deep trees; hook expressions are short.
constexpr size_t kMaxTokens = 1000;

// ident covers names and also the words true, false and in. op covers every entry of the lexer's
// operator table.
enum class Tok { number, text, ident, op, lparen, rparen, lbracket, rbracket, comma, end };

// number is meaningful only for Tok::number. text holds the source spelling, or the unescaped
// contents for a string literal.
struct Token {
  Tok kind;
  std::string text;
  double number = 0;
};

// Tries, in order: a number, a quoted string, a name, a bracket or comma, then the operator table.
// Whitespace only separates tokens. An empty or blank input yields just the end token, which
// evaluate reports as an empty expression.
Result<std::vector<Token>> lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  // Two-character operators come before their one-character prefixes, so "<=" and "<<" are matched
  // whole instead of as "<" followed by another token.
  static const char* ops[] = {"**", "&&", "||", "==", "!=", "<=", ">=", "=~", "!~",
                              "<<", ">>", "+",  "-",  "*",  "/",  "%",  "<",  ">",
                              "!",  "~",  "&",  "|",  "^",  "?",  ":"};
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    // A number starts with a digit, or with a dot that is followed by a digit. So ".5" is a
    // number, while a lone "." falls through to the operator table and is rejected.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t start = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      // An exponent is taken only when a digit follows the e and its optional sign. For "2e" or
      // "2e+" the scan rewinds to the e, so the number is 2 and the e starts a name token.
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t save = i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
          while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        } else {
          i = save;
        }
      }
      std::string text(s.substr(start, i - start));
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      // strtod must consume the whole run. "1.2.3" is gathered as one run by the loop above,
      // strtod stops after "1.2", and the text is rejected here.
      if (end != text.c_str() + text.size()) return Error("invalid number " + text);
      out.push_back(Token{Tok::number, text, v});
      continue;
    }
    // Single and double quotes work alike. A backslash takes the next character literally, except
    // that n and t become a newline and a tab. So a backslash before the quote character keeps the
    // quote inside the string.
    if (c == '"' || c == '\'') {
      char quote = c;
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          char e = s[i + 1];
          text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
          i += 2;
          continue;
        }
        if (s[i] == quote) {
          closed = true;
          ++i;
          break;
        }
        text.push_back(s[i++]);
      }
      if (!closed) return Error("unclosed string literal");
      out.push_back(Token{Tok::text, text});
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      // true, false and in are not told apart from other names here; the parser decides what they
      // mean.
      out.push_back(Token{Tok::ident, std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == '(') {
      out.push_back(Token{Tok::lparen, "("});
      ++i;
      continue;
    }
    if (c == ')') {
      out.push_back(Token{Tok::rparen, ")"});
      ++i;
      continue;
    }
    if (c == '[') {
      out.push_back(Token{Tok::lbracket, "["});
      ++i;
      continue;
    }
    if (c == ']') {
      out.push_back(Token{Tok::rbracket, "]"});
      ++i;
      continue;
    }
    if (c == ',') {
      out.push_back(Token{Tok::comma, ","});
      ++i;
      continue;
    }
    // Anything left must begin with an operator. substr clamps its length at the end of the input,
    // so a two-character operator simply fails to match a one-character tail.
    bool matched = false;
    for (const char* op : ops) {
      size_t n = std::char_traits<char>::length(op);
      if (s.substr(i, n) == op) {
        out.push_back(Token{Tok::op, op});
        i += n;
        matched = true;
        break;
      }
    }
    if (!matched) return Error(std::string("unexpected character '") + c + "'");
  }
  out.push_back(Token{Tok::end, ""});
  return out;
}

// Type names used in error messages. Anything that is not a number, text or bool is reported as an
// array, since those are Value's four alternatives.
std::string describe(const Value& v) {
  if (v.isNumber()) return "number";
  if (v.isText()) return "string";
  if (v.isBool()) return "bool";
  return "array";
}

// Converts a double for the bit and shift operators. NaN becomes 0. Values at or past the bounds
// checked below clamp to INT64_MAX or INT64_MIN, so the cast is never given a value out of range.
// Everything else truncates toward zero: 5.9 gives 5 and -5.9 gives -5.
int64_t toInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// A parsed expression.
struct Node {
  // kids holds one operand for unary, two for binary, three (condition, then, else) for
  // conditional, and any number for list. literal and variable nodes have no kids.
  enum Kind { literal, variable, unary, binary, conditional, list } kind;
  std::string op;  // operator, or the variable name
  Value value;     // literal
  std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr makeNode(Node::Kind kind, std::string op = {}) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  n->op = std::move(op);
  return n;
}

// Recursive descent over the tokens. The last token is always end, so peek never runs past the
// vector. Precedence from loosest to tightest is: ?:, ||, &&, comparisons and in, |, ^, &, shifts,
// + and -, * / and %, **, unary operators, then primary.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // The whole input must be consumed. For "1 2", parsing stops before the second number, and that
  // number is reported as unexpected.
  Result<NodePtr> run() {
    auto n = ternary(0);
    if (!n) return n;
    if (peek().kind != Tok::end) return Error("unexpected '" + peek().text + "'");
    return n;
  }

 private:
  const Token& peek() const { return t_[pos_]; }
  bool isOp(const char* op) const { return peek().kind == Tok::op && peek().text == op; }
  bool isIdent(const char* name) const { return peek().kind == Tok::ident && peek().text == name; }

  // Both branches are full ternaries, so "a ? b : c ? d : e" parses as a ? b : (c ? d : e). The
  // condition is an orExpr, so a ternary used as a condition needs parentheses.
  Result<NodePtr> ternary(int depth) {
    if (depth > kMaxDepth) return Error("expression nested too deeply");
    auto cond = orExpr(depth);
    if (!cond || !isOp("?")) return cond;
    ++pos_;
    auto a = ternary(depth + 1);
    if (!a) return a;
    if (!isOp(":")) return Error("expected ':'");
    ++pos_;
    auto b = ternary(depth + 1);
    if (!b) return b;
    auto n = makeNode(Node::conditional);
    n->kids.push_back(std::move(*cond));
    n->kids.push_back(std::move(*a));
    n->kids.push_back(std::move(*b));
    return n;
  }

  // A left-associative loop shared by every binary level: "1 - 2 - 3" becomes (1 - 2) - 3, which
  // is -4. next is the member function for the next tighter level. The word in arrives as an ident
  // token, so it is matched by name rather than as an op.
  template <class Next>
  Result<NodePtr> binary(int depth, std::initializer_list<const char*> ops, Next next) {
    auto left = (this->*next)(depth);
    if (!left) return left;
    while (true) {
      const char* found = nullptr;
      for (const char* op : ops) {
        if (isOp(op) || (std::string_view(op) == "in" && isIdent("in"))) {
          found = op;
          break;
        }
      }
      if (!found) return left;
      ++pos_;
      auto right = (this->*next)(depth);
      if (!right) return right;
      auto n = makeNode(Node::binary, found);
      n->kids.push_back(std::move(*left));
      n->kids.push_back(std::move(*right));
      left = std::move(n);
    }
  }

  Result<NodePtr> orExpr(int d) { return binary(d, {"||"}, &Parser::andExpr); }
  Result<NodePtr> andExpr(int d) { return binary(d, {"&&"}, &Parser::compare); }
  // All comparisons share one level and chain left to right. So "1 < 2 < 3" compares the bool from
  // 1 < 2 with 3, and apply reports that it cannot compare bool and number.
  Result<NodePtr> compare(int d) {
    return binary(d, {"==", "!=", "<=", ">=", "<", ">", "=~", "!~", "in"}, &Parser::bitOr);
  }
  Result<NodePtr> bitOr(int d) { return binary(d, {"|"}, &Parser::bitXor); }
  Result<NodePtr> bitXor(int d) { return binary(d, {"^"}, &Parser::bitAnd); }
  Result<NodePtr> bitAnd(int d) { return binary(d, {"&"}, &Parser::shift); }
  Result<NodePtr> shift(int d) { return binary(d, {"<<", ">>"}, &Parser::additive); }
  Result<NodePtr> additive(int d) { return binary(d, {"+", "-"}, &Parser::multiplicative); }
  Result<NodePtr> multiplicative(int d) { return binary(d, {"*", "/", "%"}, &Parser::power); }

  // ** binds tighter than * but looser than unary operators. So "-2 ** 2" is (-2) ** 2, which is
  // 4. It is also right-associative: "2 ** 3 ** 2" is 2 ** 9, which is 512.
  Result<NodePtr> power(int depth) {
    auto base = unary(depth);
    if (!base || !isOp("**")) return base;
    ++pos_;
    auto exponent = power(depth + 1);  // right-associative
    if (!exponent) return exponent;
    auto n = makeNode(Node::binary, "**");
    n->kids.push_back(std::move(*base));
    n->kids.push_back(std::move(*exponent));
    return n;
  }

  // Prefix operators stack, as in "!!x" or "- -3". Each one adds a level of depth, so a long run
  // of them ends at kMaxDepth.
  Result<NodePtr> unary(int depth) {
    if (depth > kMaxDepth) return Error("expression nested too deeply");
    if (isOp("-") || isOp("!") || isOp("~") || isOp("+")) {
      std::string op = peek().text;
      ++pos_;
      auto v = unary(depth + 1);
      if (!v) return v;
      auto n = makeNode(Node::unary, op);
      n->kids.push_back(std::move(*v));
      return n;
    }
    return primary(depth);
  }

  // Builds an array node from comma-separated items up to close. When first is given, it was
  // parsed already and the loop starts at its comma. Otherwise the first item is parsed without a
  // comma, and "[]" gives an empty list. In "[1,]" the item after the comma meets the bracket and
  // fails. In "[1 2]" the loop stops after 1 and the missing bracket is reported.
  Result<NodePtr> list(int depth, Tok close, NodePtr first) {
    auto n = makeNode(Node::list);
    if (first) n->kids.push_back(std::move(first));
    while (peek().kind == Tok::comma || (n->kids.empty() && peek().kind != close)) {
      if (peek().kind == Tok::comma) ++pos_;
      auto item = ternary(depth + 1);
      if (!item) return item;
      n->kids.push_back(std::move(*item));
    }
    if (peek().kind != close) return Error("unbalanced brackets");
    ++pos_;
    return n;
  }

  // Parentheses hold either one expression or a comma list. A single expression is returned as it
  // is, so grouping adds no node, while a list becomes an array. "()" is an empty array. Square
  // brackets always make an array, so "[x]" is a one-item array while "(x)" is just x.
  Result<NodePtr> primary(int depth) {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::number: {
        ++pos_;
        auto n = makeNode(Node::literal);
        n->value = Value{t.number};
        return n;
      }
      case Tok::text: {
        ++pos_;
        auto n = makeNode(Node::literal);
        n->value = Value{t.text};
        return n;
      }
      case Tok::ident: {
        ++pos_;
        // true and false are only recognised here, so they can never name a variable.
        if (t.text == "true" || t.text == "false") {
          auto n = makeNode(Node::literal);
          n->value = Value{t.text == "true"};
          return n;
        }
        return makeNode(Node::variable, t.text);
      }
      case Tok::lparen: {
        ++pos_;
        if (peek().kind == Tok::rparen) {
          ++pos_;
          return makeNode(Node::list);
        }
        auto inner = ternary(depth + 1);
        if (!inner) return inner;
        if (peek().kind == Tok::comma) return list(depth, Tok::rparen, std::move(*inner));
        if (peek().kind != Tok::rparen) return Error("unbalanced parentheses");
        ++pos_;
        return inner;
      }
      case Tok::lbracket:
        ++pos_;
        return list(depth, Tok::rbracket, nullptr);
      default:
        return Error(t.kind == Tok::end ? "unexpected end of expression"
                                        : "unexpected '" + t.text + "'");
    }
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
};

// Handles every binary operator except && and ||, which eval handles itself. == and in compare the
// variants, so they accept any types: 1 == "1" is false rather than an error. Ordering needs two
// numbers or two texts. + also joins two texts. Every other operator needs two numbers.
Result<Value> apply(std::string_view op, const Value& a, const Value& b) {
  if (op == "==") return Value{a == b};
  if (op == "!=") return Value{!(a == b)};
  if (op == "in") {
    if (!b.isArray()) return Error("right side of in is not an array");
    for (const auto& item : b.array()) {
      if (item == a) return Value{true};
    }
    return Value{false};
  }
  // The pattern is compiled on every call. A number subject is first turned into text by
  // json::formatG. PartialMatch succeeds when the pattern matches anywhere, so "abc" =~ "b" is
  // true; a whole-string test needs anchors in the pattern.
  if (op == "=~" || op == "!~") {
    if (!b.isText()) return Error("pattern of " + std::string(op) + " is not a string");
    if (!a.isText() && !a.isNumber())
      return Error("subject of " + std::string(op) + " is not a string");
    std::string subject = a.isText() ? a.text() : json::formatG(a.number());
    RE2 re(b.text(), RE2::Quiet);
    if (!re.ok()) return Error("invalid pattern: " + re.error());
    bool m = RE2::PartialMatch(subject, re);
    return Value{op == "=~" ? m : !m};
  }
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    int cmp;
    if (a.isNumber() && b.isNumber()) {
      // NaN is neither less nor greater than anything, so it counts as equal here: NaN <= 1 is
      // true. Texts compare byte by byte through std::string::compare.
      cmp = a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
    } else if (a.isText() && b.isText()) {
      cmp = a.text().compare(b.text());
    } else {
      return Error("cannot compare " + describe(a) + " and " + describe(b));
    }
    if (op == "<") return Value{cmp < 0};
    if (op == "<=") return Value{cmp <= 0};
    if (op == ">") return Value{cmp > 0};
    return Value{cmp >= 0};
  }
  if (op == "+" && a.isText() && b.isText()) return Value{a.text() + b.text()};
  if (!a.isNumber() || !b.isNumber())
    return Error(std::string(op) + " needs numbers, got " + describe(a) + " and " + describe(b));
  double x = a.number(), y = b.number();
  if (op == "+") return Value{x + y};
  if (op == "-") return Value{x - y};
  if (op == "*") return Value{x * y};
  // Double arithmetic throughout: a division by zero gives an infinity (or NaN for 0/0).
  if (op == "/") return Value{x / y};
  // fmod keeps the sign of the left operand: -7 % 3 gives -1.
  if (op == "%") return Value{std::fmod(x, y)};
  if (op == "**") return Value{std::pow(x, y)};
  // Bit operators work on toInt of each operand and return the result as a double. So 5.7 & 3 is 5
  // & 3, which is 1.
  int64_t i = toInt(x), j = toInt(y);
  if (op == "&") return Value{static_cast<double>(i & j)};
  if (op == "|") return Value{static_cast<double>(i | j)};
  if (op == "^") return Value{static_cast<double>(i ^ j)};
  // Shift counts outside 0 to 63 are rejected. A left shift goes through uint64_t, so bits shifted
  // past the top are dropped.
  if (op == "<<" || op == ">>") {
    if (j < 0 || j > 63) return Error("shift count out of range");
    uint64_t u = static_cast<uint64_t>(i);
    return Value{static_cast<double>(op == "<<" ? static_cast<int64_t>(u << j) : (i >> j))};
  }
  return Error("unknown operator " + std::string(op));
}

// Each failure returns at once, so the error reported is the first one met, left to right. A
// variable is looked up by its exact name.
Result<Value> eval(const Node& n, const Variables& vars) {
  switch (n.kind) {
    case Node::literal:
      return n.value;
    case Node::variable: {
      auto it = vars.find(n.op);
      if (it == vars.end()) return Error("no parameter '" + n.op + "' found");
      return it->second;
    }
    case Node::unary: {
      auto v = eval(*n.kids[0], vars);
      if (!v) return v;
      // ! needs a bool, and -, ~ and + need a number. Unary + returns the number unchanged.
      if (n.op == "!") {
        if (!v->isBool()) return Error("! needs a bool, got " + describe(*v));
        return Value{!v->boolean()};
      }
      if (!v->isNumber()) return Error(n.op + " needs a number, got " + describe(*v));
      if (n.op == "-") return Value{-v->number()};
      if (n.op == "~") return Value{static_cast<double>(~toInt(v->number()))};
      return v;
    }
    // Only the chosen branch is evaluated, so "false ? missing : 1" yields 1 even when no variable
    // named missing exists.
    case Node::conditional: {
      auto cond = eval(*n.kids[0], vars);
      if (!cond) return cond;
      if (!cond->isBool()) return Error("condition of ?: is not a bool");
      return eval(*n.kids[cond->boolean() ? 1 : 2], vars);
    }
    case Node::list: {
      Array items;
      for (const auto& k : n.kids) {
        auto v = eval(*k, vars);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value{std::move(items)};
    }
    case Node::binary: {
      auto a = eval(*n.kids[0], vars);
      if (!a) return a;
      // Only these two operators may skip their right side. "false && missing" is false without
      // looking up missing. "1 && true" is an error, and so is a non-bool on the right once it is
      // evaluated.
      if (n.op == "&&" || n.op == "||") {
        if (!a->isBool()) return Error(n.op + " needs bools");
        // Short-circuit: the right side is not evaluated when the left decides.
        if (n.op == "&&" && !a->boolean()) return Value{false};
        if (n.op == "||" && a->boolean()) return Value{true};
        auto b = eval(*n.kids[1], vars);
        if (!b) return b;
        if (!b->isBool()) return Error(n.op + " needs bools");
        return Value{b->boolean()};
      }
      auto b = eval(*n.kids[1], vars);
      if (!b) return b;
      return apply(n.op, *a, *b);
    }
  }
  // Reached only by a kind outside the enum, since every case above returns.
  return Error("bad expression");
}

}  // namespace

// The size checks count the end token. A blank string therefore has one token and is reported as
// empty, and at most 999 real tokens reach the parser.
Result<Value> evaluate(std::string_view expression, const Variables& variables) {
  auto tokens = lex(expression);
  if (!tokens) return tokens.error();
  if (tokens->size() == 1) return Error("empty expression");
  if (tokens->size() > kMaxTokens) return Error("expression too long");
  auto tree = Parser(std::move(*tokens)).run();
  if (!tree) return tree.error();
  return eval(**tree, variables);
}

}  // namespace klv::expr
