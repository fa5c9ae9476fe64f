#include "platform/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace klv {

namespace {

constexpr size_t npos = std::string_view::npos;

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isControlOrSpace(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// Where a URL's authority (user information and host) ends.
bool endsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
      return true;
    default:
      return isControlOrSpace(c);
  }
}

// Where an unquoted credential ends.
bool endsValue(char c) {
  switch (c) {
    case '&':
    case ',':
    case ';':
    case '"':
    case '\'':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '\\':
      return true;
    default:
      return isControlOrSpace(c);
  }
}

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

// scheme://user:***@host: the password of the user information, or all of it without one.
std::string maskUserInfo(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t sep = in.find("://", i);
    if (sep == npos) break;
    size_t start = sep + 3;
    size_t end = start;
    // The authority never runs into the next URL. An escaped character (a quote in a password
    // inside JSON text) belongs to it.
    while (end < in.size() && !endsAuthority(in[end]) && in.compare(end, 3, "://") != 0) {
      end += (in[end] == '\\' && end + 1 < in.size() && !isControlOrSpace(in[end + 1])) ? 2 : 1;
    }
    out.append(in, i, start - i);
    std::string_view authority = in.substr(start, end - start);
    size_t at = authority.rfind('@');
    // Text cut by strings::clip ("... (N bytes)") may end inside the user information, before
    // its '@': such an authority is taken as user information too.
    if (at == npos && authority.size() > 3 &&
        authority.compare(authority.size() - 3, 3, "...") == 0 && in.compare(end, 2, " (") == 0)
      at = authority.size();
    if (at != npos) {
      std::string_view info = authority.substr(0, at);
      size_t colon = info.find(':');
      if (colon != npos) out.append(info.substr(0, colon + 1));
      out.append(kRedacted);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    i = end;
  }
  if (i < in.size()) out.append(in, i);
  return out;
}

// The name that ends just before `sep` (blanks, quotes and backslashes between them skipped).
std::string_view nameBefore(std::string_view in, size_t sep) {
  size_t k = sep;
  while (k > 0 && isBlank(in[k - 1])) --k;
  while (k > 0 && (in[k - 1] == '"' || in[k - 1] == '\'' || in[k - 1] == '\\')) --k;
  size_t end = k;
  while (k > 0 && isNameChar(in[k - 1])) --k;
  return in.substr(k, end - k);
}

size_t backslashesBefore(std::string_view in, size_t pos, size_t floor) {
  size_t n = 0;
  while (pos > floor && in[pos - 1] == '\\') {
    --pos;
    ++n;
  }
  return n;
}

// An authorization scheme that precedes the credential itself ("Bearer abc").
bool isAuthScheme(std::string_view word) {
  for (std::string_view s : {"bearer", "basic", "digest", "token", "negotiate", "apikey"}) {
    if (equalsLower(word, s)) return true;
  }
  return false;
}

// The credential after `from`: a quoted text (also escaped inside JSON text, at any depth), or an
// unquoted word, after an authorization scheme when one comes first. Returns [begin, end) of the
// part to mask, begin == end when there is none.
std::pair<size_t, size_t> valueAt(std::string_view in, size_t from) {
  size_t v = from;
  while (v < in.size() && isBlank(in[v])) ++v;
  size_t slashes = 0;
  while (v + slashes < in.size() && in[v + slashes] == '\\') ++slashes;
  if (v + slashes < in.size() && (in[v + slashes] == '"' || in[v + slashes] == '\'')) {
    char quote = in[v + slashes];
    size_t begin = v + slashes + 1;
    // The closing quote has the opening's escapes; a quote escaped once more is content.
    size_t period = 2 * (slashes + 1);
    for (size_t q = begin; q < in.size(); ++q) {
      if (in[q] != quote) continue;
      size_t b = backslashesBefore(in, q, begin);
      if (b >= slashes && (b - slashes) % period == 0) return {begin, q - slashes};
    }
    return {begin, in.size()};
  }
  size_t end = v;
  while (end < in.size() && !endsValue(in[end])) ++end;
  while (isAuthScheme(in.substr(v, end - v)) && end < in.size() && isBlank(in[end])) {
    v = end;
    while (v < in.size() && isBlank(in[v])) ++v;
    end = v;
    while (end < in.size() && !endsValue(in[end])) ++end;
  }
  return {v, end};
}

// Masks [begin, end) of `in` into `out`, which holds `in` up to `*copied` (the end of the last
// mask). A range may begin inside or right at the end of the one masked before it (a name and its
// credential swallowed as the value of another name): the two become one mask.
void maskRange(std::string_view in, size_t begin, size_t end, size_t* copied, std::string& out) {
  if (end <= *copied) return;
  if (*copied == 0 || begin > *copied) {
    out.append(in, *copied, begin - *copied);
    out.append(kRedacted);
  }
  *copied = end;
}

// name=value, name: value, "name":"value" where the name is a credential's.
std::string maskNamedValues(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t copied = 0;
  // Separators inside a masked value are looked at too: the value may have swallowed a name.
  for (size_t j = 0; j < in.size(); ++j) {
    char c = in[j];
    if (c != '=' && c != ':') continue;
    if (c == ':' && in.compare(j, 3, "://") == 0) continue;
    if (!isSecretName(nameBefore(in, j))) continue;
    auto [begin, end] = valueAt(in, j + 1);
    if (begin == end) continue;
    maskRange(in, begin, end, &copied, out);
  }
  out.append(in, copied);
  return out;
}

// "Bearer abc" wherever it stands (a header printed as a pair, a command line).
std::string maskBearer(std::string_view in) {
  constexpr std::string_view word = "bearer";
  std::string out;
  out.reserve(in.size());
  size_t copied = 0;
  for (size_t j = 0; j + word.size() < in.size(); ++j) {
    if (lowerAscii(in[j]) != 'b') continue;
    if (!equalsLower(in.substr(j, word.size()), word)) continue;
    if (j > 0 && isNameChar(in[j - 1])) continue;
    size_t v = j + word.size();
    if (!isBlank(in[v])) continue;
    while (v < in.size() && isBlank(in[v])) ++v;
    size_t end = v;
    while (end < in.size() && !endsValue(in[end])) ++end;
    if (end == v) continue;
    maskRange(in, v, end, &copied, out);
  }
  out.append(in, copied);
  return out;
}

}  // namespace

bool isSecretName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  std::string n;
  n.reserve(name.size());
  for (char c : name) n.push_back(c == '-' ? '_' : lowerAscii(c));
  static constexpr std::array<std::string_view, 13> exact = {
      "pass",   "pw",         "pwd",    "auth",   "authorization", "proxy_authorization",
      "cookie", "set_cookie", "bearer", "apikey", "credentials",   "x_clickhouse_key",
      "secret"};
  for (auto e : exact) {
    if (n == e) return true;
  }
  static constexpr std::array<std::string_view, 11> endings = {
      "password", "passwd",  "token",      "secret",      "_pwd",          "_pw",
      "_pass",    "api_key", "access_key", "private_key", "clickhouse_key"};
  for (auto e : endings) {
    if (n.size() >= e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

std::string redactSecrets(std::string_view text) {
  // Most records carry nothing that could hold a credential.
  if (text.find_first_of("=:bB") == npos) return std::string(text);
  std::string out = maskUserInfo(text);
  out = maskNamedValues(out);
  return maskBearer(out);
}

}  // namespace klv
