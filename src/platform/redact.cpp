#include "platform/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace klv {

namespace {

constexpr size_t npos = std::string_view::npos;

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isUpper(c) || isLower(c) || isDigit(c);
}
bool isNameChar(char c) {
  return isAlnum(c) || c == '_' || c == '-' || c == '.';
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isControlOrSpace(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}
bool isQuote(char c) {
  return c == '"' || c == '\'';
}
bool isCloser(char c) {
  return c == ')' || c == ']' || c == '}' || c == '>';
}

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

bool isHex(char c) {
  return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f');
}

// The percent escape of one byte at `i` ("%3D", "%3d"); `hex` in lower case, or empty for any.
bool escapeAt(std::string_view in, size_t i, std::string_view hex) {
  if (i + 3 > in.size() || in[i] != '%') return false;
  if (hex.empty()) return isHex(in[i + 1]) && isHex(in[i + 2]);
  return lowerAscii(in[i + 1]) == hex[0] && lowerAscii(in[i + 2]) == hex[1];
}

size_t backslashesBefore(std::string_view in, size_t pos, size_t floor) {
  size_t n = 0;
  while (pos > floor && in[pos - 1] == '\\') {
    --pos;
    ++n;
  }
  return n;
}

// Whether the quote at `q` delimits a string whose quotes carry `slashes` escapes (0 in JSON, 1 in
// JSON inside a JSON text, ...). A quote escaped once more is content; an escaped backslash
// before it is not an escape of the quote.
bool delimits(std::string_view in, size_t q, size_t slashes, size_t floor) {
  size_t b = backslashesBefore(in, q, floor);
  return b >= slashes && (b - slashes) % (2 * (slashes + 1)) == 0;
}

enum class Kind {
  value,   // one value
  header,  // Authorization: a scheme and its credential, or everything up to the line's end
  cookie,  // every pair up to the line's end
};

// A name as its lower-case words ("X-Consul-Token", "mqttPassword", "APIKey", "password2"),
// joined in one buffer; a number at the end is dropped, it names the same thing.
struct Words {
  char joined[64];
  uint8_t start[64];  // where each word begins in `joined`
  size_t size = 0;
  size_t count = 0;

  bool split(std::string_view name) {
    if (name.empty() || name.size() > sizeof joined) return false;
    bool fresh = true;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (!isAlnum(c)) {
        fresh = true;
        continue;
      }
      char p = i > 0 ? name[i - 1] : ' ';
      bool camel = isUpper(c) && (isLower(p) || isDigit(p) ||
                                  (isUpper(p) && i + 1 < name.size() && isLower(name[i + 1])));
      bool digits = isAlnum(p) && isDigit(c) != isDigit(p);
      if (fresh || camel || digits) start[count++] = static_cast<uint8_t>(size);
      fresh = false;
      joined[size++] = lowerAscii(c);
    }
    while (count > 0 && isDigit(joined[start[count - 1]])) size = start[--count];
    return count > 0;
  }
  std::string_view word(size_t i) const {
    size_t end = i + 1 < count ? start[i + 1] : size;
    return {joined + start[i], end - start[i]};
  }
  std::string_view last() const { return word(count - 1); }
  std::string_view all() const { return {joined, size}; }
};

std::optional<Kind> secretKind(std::string_view name) {
  Words w;
  if (!w.split(name)) return std::nullopt;
  std::string_view last = w.last();
  std::string_view all = w.all();
  if (last == "authorization" || all == "proxyauthorization") return Kind::header;
  if (last == "cookie") return Kind::cookie;
  // The last word names what the value is: "consul_token", "mqttPassword", "globalKey".
  static constexpr std::array<std::string_view, 15> lastWords = {
      "password", "passwords", "passwd",     "passphrase",  "pass",
      "pw",       "pwd",       "secret",     "token",       "key",
      "apikey",   "auth",      "credential", "credentials", "bearer"};
  for (auto e : lastWords) {
    if (last == e)
      return (e == "key" && w.count > 1 && w.word(w.count - 2) == "public")
                 ? std::nullopt
                 : std::optional<Kind>(Kind::value);
  }
  // Names written as one word ("mqttpassword", "GLOBALKEY").
  static constexpr std::array<std::string_view, 11> endings = {
      "password",  "passwd",        "passphrase", "secret",    "token",        "apikey",
      "globalkey", "encryptionkey", "secretkey",  "accesskey", "clickhousekey"};
  for (auto e : endings) {
    if (all.size() >= e.size() && all.compare(all.size() - e.size(), e.size(), e) == 0)
      return Kind::value;
  }
  return std::nullopt;
}

// An authorization scheme whose credential is the one word after it ("Bearer abc").
bool isOneWordScheme(std::string_view word) {
  for (std::string_view s : {"bearer", "basic", "token", "negotiate", "apikey"}) {
    if (equalsLower(word, s)) return true;
  }
  return false;
}

struct Span {
  size_t begin;
  size_t end;
};

class Redactor {
 public:
  explicit Redactor(std::string_view in) : in_(in) {}

  // One pass: each detector starts at the character that can begin what it looks for.
  void run() {
    for (size_t i = 0; i < in_.size(); ++i) {
      switch (in_[i]) {
        case ':':
          if (in_.compare(i, 3, "://") == 0) {
            authority_ = userInfoAt(i + 3, false);
          } else if (i >= authority_) {
            namedAt(i, 1, false);
          }
          break;
        case '%':
          if (escapeAt(in_, i, "3a") && escapeAt(in_, i + 3, "2f") && escapeAt(in_, i + 6, "2f")) {
            authority_ = userInfoAt(i + 9, true);
          } else if (escapeAt(in_, i, "3d") || escapeAt(in_, i, "3a")) {
            namedAt(i, 3, true);
          }
          break;
        case '=':
          if (i >= authority_) namedAt(i, 1, false);
          break;
        case ',':
          if (i > 0 && isQuote(in_[i - 1])) namedAt(i, 1, false);
          break;
        case '@':
          if (i >= authority_) bareUserInfoAt(i);
          break;
        case 'b':
        case 'B':
          bearerAt(i);
          break;
        default:
          break;
      }
    }
  }

  bool found() const { return !masks_.empty(); }

  // The text with the masks in order; overlapping and touching ones become one, so that a second
  // pass finds the same masks again.
  std::string apply() {
    std::sort(masks_.begin(), masks_.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(in_.size());
    size_t copied = 0;
    size_t i = 0;
    while (i < masks_.size()) {
      size_t begin = masks_[i].begin;
      size_t end = masks_[i].end;
      for (++i; i < masks_.size() && masks_[i].begin <= end; ++i)
        end = std::max(end, masks_[i].end);
      out.append(in_, copied, begin - copied);
      out.append(kRedacted);
      copied = end;
    }
    out.append(in_, copied);
    return out;
  }

 private:
  void mask(Span s) {
    if (s.end > s.begin) masks_.push_back(s);
  }

  size_t lineEnd(size_t from) const {
    size_t e = from;
    while (e < in_.size() && (!isControlOrSpace(in_[e]) || isBlank(in_[e]))) ++e;
    while (e > from && isBlank(in_[e - 1])) --e;
    return e;
  }

  // Whether a new item of a list begins at `k`: `name=` ("&secure=true", ", user=x").
  bool itemAt(size_t k) const {
    size_t e = k;
    while (e < in_.size() && isNameChar(in_[e])) ++e;
    return e > k && e < in_.size() && in_[e] == '=';
  }

  // The end of an unquoted credential from `v`. Characters a password may hold ('(', ',', ';',
  // ']', '\\', ...) do not end it: a credential cut short leaks its rest, while masking a
  // following word costs little. It ends at a blank, a quote, a separator that starts a new
  // item, or a closing bracket that closes text around it.
  size_t bareEnd(size_t v, bool encoded) const {
    size_t e = v;
    for (; e < in_.size(); ++e) {
      char c = in_[e];
      if (isControlOrSpace(c)) break;
      // A quote ends it when it closes the text around it ("url \"...?token=abc\"", escaped too).
      size_t q = (c == '\\' && e + 1 < in_.size() && isQuote(in_[e + 1])) ? e + 1 : e;
      if (isQuote(in_[q]) && closesAt(q + 1)) break;
      if (encoded && (escapeAt(in_, e, "26") || escapeAt(in_, e, "20") || c == '&')) break;
      if (c == '&' || c == ',' || c == ';') {
        if (e + 1 == in_.size() || isControlOrSpace(in_[e + 1]) || itemAt(e + 1)) break;
      }
      if (isCloser(c)) {
        if (e + 1 == in_.size() || isControlOrSpace(in_[e + 1]) || isCloser(in_[e + 1]) ||
            isQuote(in_[e + 1]))
          break;
      }
    }
    return e;
  }

  // The end of a mask standing at `v` ("***" and no more of a word), or npos: a value masked
  // before is the same value when masked again, whatever follows it.
  size_t maskAt(size_t v) const {
    size_t m = v + kRedacted.size();
    if (in_.compare(v, kRedacted.size(), kRedacted) != 0) return npos;
    return (m == in_.size() || !isNameChar(in_[m])) ? m : npos;
  }

  // Whether what comes at `k` follows the end of a value: the end, a blank, a bracket that
  // closes, or a separator.
  bool closesAt(size_t k) const {
    if (k >= in_.size()) return true;
    char c = in_[k];
    return isControlOrSpace(c) || isCloser(c) || isQuote(c) || c == ',' || c == ';' || c == ':' ||
           c == '&' || c == '\\';
  }

  // A JSON number, true, false or null.
  size_t literalEnd(size_t v) const {
    size_t e = v;
    while (e < in_.size() && !isControlOrSpace(in_[e]) && !isQuote(in_[e]) && in_[e] != ',' &&
           in_[e] != '}' && in_[e] != ']' && in_[e] != '\\')
      ++e;
    return e;
  }

  // The string whose opening quote (with `slashes` escapes) is at `open`: its content, to the end
  // of the text when it never closes (a line cut short).
  Span quoted(size_t open, size_t slashes) const {
    char quote = in_[open];
    size_t begin = open + 1;
    for (size_t q = begin; q < in_.size(); ++q) {
      if (in_[q] == quote && delimits(in_, q, slashes, begin)) return {begin, q - slashes};
    }
    return {begin, in_.size()};
  }

  // One past the JSON object or array opening at `open`, its strings skipped; the end of the
  // text when it never closes.
  size_t structureEnd(size_t open) const {
    size_t depth = 0;
    bool inString = false;
    size_t slashes = npos;
    for (size_t i = open; i < in_.size(); ++i) {
      char c = in_[i];
      if (c == '"') {
        if (slashes == npos) {
          slashes = backslashesBefore(in_, i, open);
          inString = true;
        } else if (delimits(in_, i, slashes, open)) {
          inString = !inString;
        }
        continue;
      }
      if (inString) continue;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return in_.size();
  }

  // The credential after a separator ending at `from`: a quoted text (escaped at any depth), an
  // object or array, a JSON literal after a quoted name, or an unquoted word; after a one-word
  // authorization scheme, the word after it.
  Span valueAt(size_t from, bool json, Kind kind, bool encoded) const {
    size_t v = from;
    while (v < in_.size() && (isBlank(in_[v]) || (json && isControlOrSpace(in_[v])))) ++v;
    if (size_t m = maskAt(v); m != npos) return {v, m};
    size_t slashes = 0;
    while (v + slashes < in_.size() && in_[v + slashes] == '\\') ++slashes;
    if (v + slashes < in_.size() && isQuote(in_[v + slashes])) return quoted(v + slashes, slashes);
    if (v < in_.size() && (in_[v] == '{' || in_[v] == '[')) {
      // A word glued to its end is of it: left alone, it would read as the value next time.
      size_t end = structureEnd(v);
      return {v, end < in_.size() && isNameChar(in_[end]) ? bareEnd(end, encoded) : end};
    }
    if (kind == Kind::cookie) return {v, lineEnd(v)};
    size_t end = json ? literalEnd(v) : bareEnd(v, encoded);
    if (end < in_.size() && isBlank(in_[end]) && isOneWordScheme(in_.substr(v, end - v))) {
      size_t w = end;
      while (w < in_.size() && isBlank(in_[w])) ++w;
      if (size_t m = maskAt(w); m != npos) return {w, m};
      if (w < in_.size() && isQuote(in_[w])) return quoted(w, 0);
      return {w, bareEnd(w, encoded)};
    }
    // Any other scheme ("Digest username=..., response=...") carries its credential in the
    // rest of the header.
    if (kind == Kind::header && !json) return {v, lineEnd(v)};
    return {v, end};
  }

  struct Name {
    std::string_view text;
    size_t begin = 0;  // where the name begins
    bool quoted = false;
    size_t slashes = 0;  // escapes of its closing quote
  };

  // The name that ends just before `sep` (blanks, quotes and backslashes between them skipped).
  Name nameBefore(size_t sep) const {
    Name n;
    size_t k = sep;
    while (k > 0 && isBlank(in_[k - 1])) --k;
    if (k > 0 && isQuote(in_[k - 1])) {
      n.quoted = true;
      --k;
      n.slashes = backslashesBefore(in_, k, 0);
      k -= n.slashes;
    }
    size_t end = k;
    // A name ends at a percent escape before it ("%26pwd%3D...").
    while (k > 0 && isNameChar(in_[k - 1]) && !(k >= 3 && escapeAt(in_, k - 3, ""))) --k;
    n.text = in_.substr(k, end - k);
    n.begin = k;
    return n;
  }

  // The quote that opens a quoted name, or npos.
  size_t openingQuote(const Name& n) const {
    if (!n.quoted || n.begin == 0 || !isQuote(in_[n.begin - 1])) return npos;
    return n.begin - 1 - backslashesBefore(in_, n.begin - 1, 0);
  }

  // scheme://user:***@host, also percent-encoded inside another URL (http%3A%2F%2Fuser%3A***%40).
  // Returns where the authority ends.
  size_t userInfoAt(size_t start, bool encoded) {
    size_t end = authorityEnd(start, encoded);
    // The last '@' (or "%40" in an encoded URL) ends the user information.
    size_t at = npos;
    for (size_t k = start; k < end; ++k) {
      if (in_[k] == '@' || (encoded && escapeAt(in_, k, "40"))) at = k;
    }
    // A password written with a '/' as it is ("mqtt://u:pa/ss@host"): the '@' comes after the
    // authority seems to end, before any query.
    if (at == npos && !encoded && end < in_.size() && in_[end] == '/' &&
        in_.substr(start, end - start).find(':') != npos) {
      for (size_t k = end; k < in_.size(); ++k) {
        char c = in_[k];
        if (isControlOrSpace(c) || isQuote(c) || c == '?' || c == '#' || c == '<' || c == '>')
          break;
        if (c == '@') {
          at = k;
          end = k;
        }
      }
    }
    // Text cut by strings::clip ("... (N bytes)") may end inside the user information, before
    // its '@': such an authority is taken as user information too.
    if (at == npos && end - start > 3 && in_.compare(end - 3, 3, "...") == 0 &&
        in_.compare(end, 2, " (") == 0)
      at = end;
    if (at != npos) {
      size_t from = start;
      for (size_t k = start; k < at; ++k) {
        if (in_[k] == ':') {
          from = k + 1;
          break;
        }
        if (encoded && escapeAt(in_, k, "3a")) {
          from = k + 3;
          break;
        }
      }
      mask({from, at});
    }
    return end;
  }

  size_t authorityEnd(size_t start, bool encoded) const {
    size_t end = start;
    while (end < in_.size()) {
      char c = in_[end];
      if (isControlOrSpace(c) || c == '/' || c == '?' || c == '#' || isQuote(c) || c == '<' ||
          c == '>' || c == '`')
        break;
      if (in_.compare(end, 3, "://") == 0) break;  // the next URL
      if (encoded && (c == '&' || escapeAt(in_, end, "2f") || escapeAt(in_, end, "3f") ||
                      escapeAt(in_, end, "23") || escapeAt(in_, end, "26")))
        break;
      // An escaped character (a quote in a password inside JSON text) belongs to it.
      end += (c == '\\' && end + 1 < in_.size() && !isControlOrSpace(in_[end + 1])) ? 2 : 1;
    }
    return std::min(end, in_.size());
  }

  // user:***@host without a scheme ("user:pass@tcp(db:3306)/klv").
  void bareUserInfoAt(size_t at) {
    if (at + 1 >= in_.size() || !(isAlnum(in_[at + 1]) || in_[at + 1] == '[')) return;
    size_t s = at;
    while (s > 0) {
      char c = in_[s - 1];
      if (isControlOrSpace(c) || isQuote(c) || c == '/' || c == '<' || c == '>' || c == '(' ||
          c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ';' ||
          c == '=')
        break;
      --s;
    }
    size_t colon = in_.find(':', s);
    if (colon == npos || colon >= at || colon == s || colon + 1 == at) return;
    bool user = true;
    for (size_t k = s; k < colon; ++k) user = user && isNameChar(in_[k]);
    if (user) mask({colon + 1, at});
  }

  // name=value, name: value, "name":"value", ["name","value"], name%3Dvalue where the name is a
  // credential's; and the value of {"name":"<a credential's>","value":...} and of an object
  // marked "secure":true.
  void namedAt(size_t j, size_t sepSize, bool encoded) {
    char c = in_[j];
    bool pair = c == ',';  // ["X-Consul-Token","..."]
    Name name = nameBefore(j);
    if (name.text.empty()) return;
    if (pair) {
      size_t open = openingQuote(name);
      if (open == npos) return;
      size_t k = open;
      while (k > 0 && isBlank(in_[k - 1])) --k;
      if (k == 0 || in_[k - 1] != '[') return;
    }
    bool json = name.quoted && (c == ':' || pair);
    if (encoded && escapeAt(in_, j, "3a")) c = ':';
    auto kind = secretKind(name.text);
    if (kind) mask(valueAt(j + sepSize, json, *kind, encoded));
    if (!json || c != ':') return;
    // A variable: its name in "name" (or "key"), its value in "value", or marked "secure":true.
    bool secret = false;
    if (equalsLower(name.text, "name") || equalsLower(name.text, "key")) {
      Span v = valueAt(j + 1, true, Kind::value, false);
      secret = v.begin > 0 && isQuote(in_[v.begin - 1]) &&
               secretKind(in_.substr(v.begin, v.end - v.begin)).has_value();
    } else if (equalsLower(name.text, "secure")) {
      Span v = valueAt(j + 1, true, Kind::value, false);
      secret = in_.substr(v.begin, v.end - v.begin) == "true";
    }
    if (!secret) return;
    size_t open = enclosingObject(openingQuote(name), name.slashes);
    if (open == npos || open == lastObject_) return;
    lastObject_ = open;
    maskMember(open, "value");
  }

  // The '{' of the object holding the member whose name's quote is at `p`.
  size_t enclosingObject(size_t p, size_t slashes) const {
    if (p == npos) return npos;
    size_t depth = 0;
    bool inString = false;
    for (size_t i = p; i-- > 0;) {
      char c = in_[i];
      if (c == '"') {
        if (delimits(in_, i, slashes, 0)) inString = !inString;
        continue;
      }
      if (inString) continue;
      if (c == '}' || c == ']') {
        ++depth;
      } else if (c == '{' || c == '[') {
        if (depth == 0) return c == '{' ? i : npos;
        --depth;
      }
    }
    return npos;
  }

  // Masks the member `member` of the object opening at `open` (not of the objects inside it).
  void maskMember(size_t open, std::string_view member) {
    size_t end = structureEnd(open);
    size_t depth = 0;
    bool inString = false;
    size_t slashes = npos;
    for (size_t i = open + 1; i < end; ++i) {
      char c = in_[i];
      if (c == '"') {
        if (slashes == npos) {
          slashes = backslashesBefore(in_, i, open);
          inString = true;
        } else if (delimits(in_, i, slashes, open)) {
          inString = !inString;
        }
        continue;
      }
      if (inString) continue;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth-- == 0) return;
      } else if (c == ':' && depth == 0) {
        Name n = nameBefore(i);
        if (n.quoted && equalsLower(n.text, member)) mask(valueAt(i + 1, true, Kind::value, false));
      }
    }
  }

  // "Bearer abc" wherever it stands (a header printed as a pair, a command line).
  void bearerAt(size_t j) {
    constexpr std::string_view word = "bearer";
    if (j + word.size() >= in_.size() || !equalsLower(in_.substr(j, word.size()), word)) return;
    if (j > 0 && isNameChar(in_[j - 1])) return;
    size_t v = j + word.size();
    if (!isBlank(in_[v])) return;
    while (v < in_.size() && isBlank(in_[v])) ++v;
    if (size_t m = maskAt(v); m != npos) {
      mask({v, m});
    } else if (v < in_.size() && isQuote(in_[v])) {
      mask(quoted(v, 0));
    } else {
      mask({v, bareEnd(v, false)});
    }
  }

  std::string_view in_;
  std::vector<Span> masks_;
  size_t authority_ = 0;  // the end of the last URL authority seen: its user information is done
  size_t lastObject_ = npos;  // the last object whose "value" was masked
};

// Whether the text holds anything that could carry a credential: a separator, an '@', a
// percent escape, or the word "bearer". Most records hold none.
bool mayHoldCredentials(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '=':
      case ':':
      case '@':
      case '%':
      case ',':
        return true;
      case 'b':
      case 'B':
        if (equalsLower(text.substr(i, 6), "bearer")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

bool isSecretName(std::string_view name) {
  return secretKind(name).has_value();
}

std::string redactSecrets(std::string_view text) {
  std::string out(text);
  redactSecretsIn(out);
  return out;
}

void redactSecretsIn(std::string& text) {
  if (!mayHoldCredentials(text)) return;
  Redactor r(text);
  r.run();
  if (r.found()) text = r.apply();
}

}  // namespace klv
