// string.find, string.match, string.gmatch and string.gsub on a matcher of the sandbox's own: the
// pattern language and the results of Lua 5.1, with two differences that keep the service safe.
// Every step is counted, so a backtracking pattern stops with the interpreter; and the matcher
// recurses at most kMaxDepth levels ("pattern too complex"), where Lua 5.1 recurses once per
// pattern item and overflows the C stack on long patterns.
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "units/unit_lua/sandbox_library.hpp"

namespace klv::lua {

namespace {

constexpr char kEscape = '%';
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kMaxDepth = 200;
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;

// Patterns end at their first zero byte, as in Lua 5.1 (`%z` matches a zero); subjects are Lua
// strings and so have a zero byte after their end, which the matcher may read as in Lua.
class Matcher {
 public:
  Matcher(lua_State* L, const char* subject, size_t length)
      : L_(L), work_(L), init_(subject), end_(subject + length) {}

  // The end of a match of `p` starting at `s`, or nullptr.
  const char* match(const char* s, const char* p) {
    level_ = 0;
    depth_ = 0;
    return doMatch(s, p);
  }

  const char* subjectEnd() const { return end_; }
  int level() const { return level_; }

  // Pushes capture `i` (the whole match `s`..`e` when there are none).
  void pushCapture(int i, const char* s, const char* e) {
    if (i >= level_) {
      if (i == 0)
        lua_pushlstring(L_, s, e - s);
      else
        luaL_error(L_, "invalid capture index");
      return;
    }
    ptrdiff_t l = capture_[i].len;
    if (l == kUnfinished) luaL_error(L_, "unfinished capture");
    if (l == kPosition)
      lua_pushinteger(L_, capture_[i].init - init_ + 1);
    else
      lua_pushlstring(L_, capture_[i].init, l);
  }

  // Pushes all captures (or the whole match when `s` is given and there are none).
  int pushCaptures(const char* s, const char* e) {
    int n = (level_ == 0 && s) ? 1 : level_;
    luaL_checkstack(L_, n, "too many captures");
    for (int i = 0; i < n; i++) pushCapture(i, s, e);
    return n;
  }

 private:
  struct Capture {
    const char* init;
    ptrdiff_t len;
  };

  static bool matchClass(int c, int cl) {
    bool res;
    switch (std::tolower(cl)) {
      case 'a':
        res = std::isalpha(c);
        break;
      case 'c':
        res = std::iscntrl(c);
        break;
      case 'd':
        res = std::isdigit(c);
        break;
      case 'l':
        res = std::islower(c);
        break;
      case 'p':
        res = std::ispunct(c);
        break;
      case 's':
        res = std::isspace(c);
        break;
      case 'u':
        res = std::isupper(c);
        break;
      case 'w':
        res = std::isalnum(c);
        break;
      case 'x':
        res = std::isxdigit(c);
        break;
      case 'z':
        res = (c == 0);
        break;
      default:
        return cl == c;
    }
    if (std::isupper(cl)) res = !res;
    return res;
  }

  // `p` at the '[' of a set whose ']' is at `ec`.
  static bool matchBracketClass(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
      sig = false;
      p++;
    }
    while (++p < ec) {
      if (*p == kEscape) {
        p++;
        if (matchClass(c, static_cast<unsigned char>(*p))) return sig;
      } else if (*(p + 1) == '-' && p + 2 < ec) {
        p += 2;
        if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p))
          return sig;
      } else if (static_cast<unsigned char>(*p) == c) {
        return sig;
      }
    }
    return !sig;
  }

  static bool singleMatch(int c, const char* p, const char* ep) {
    switch (*p) {
      case '.':
        return true;
      case kEscape:
        return matchClass(c, static_cast<unsigned char>(*(p + 1)));
      case '[':
        return matchBracketClass(c, p, ep - 1);
      default:
        return static_cast<unsigned char>(*p) == c;
    }
  }

  // The end of the single-character class at `p`.
  const char* classEnd(const char* p) {
    switch (*p++) {
      case kEscape:
        if (*p == '\0') luaL_error(L_, "malformed pattern (ends with '%%')");
        return p + 1;
      case '[':
        if (*p == '^') p++;
        do {  // look for the ']'
          if (*p == '\0') luaL_error(L_, "malformed pattern (missing ']')");
          if (*(p++) == kEscape && *p != '\0') p++;  // skip escapes such as `%]`
        } while (*p != ']');
        return p + 1;
      default:
        return p;
    }
  }

  int checkCapture(int l) {
    l -= '1';
    if (l < 0 || l >= level_ || capture_[l].len == kUnfinished)
      return luaL_error(L_, "invalid capture index");
    return l;
  }

  int captureToClose() {
    for (int level = level_ - 1; level >= 0; level--)
      if (capture_[level].len == kUnfinished) return level;
    return luaL_error(L_, "invalid pattern capture");
  }

  const char* matchBalance(const char* s, const char* p) {
    if (*p == 0 || *(p + 1) == 0) luaL_error(L_, "unbalanced pattern");
    if (*s != *p) return nullptr;
    int b = *p;
    int e = *(p + 1);
    int open = 1;
    while (++s < end_) {
      work_.add();
      if (*s == e) {
        if (--open == 0) return s + 1;
      } else if (*s == b) {
        open++;
      }
    }
    return nullptr;
  }

  const char* maxExpand(const char* s, const char* p, const char* ep) {
    ptrdiff_t i = 0;
    while (s + i < end_ && singleMatch(static_cast<unsigned char>(*(s + i)), p, ep)) {
      work_.add();
      i++;
    }
    // Try the rest with the most repetitions first.
    while (i >= 0) {
      if (const char* res = doMatch(s + i, ep + 1)) return res;
      i--;
    }
    return nullptr;
  }

  const char* minExpand(const char* s, const char* p, const char* ep) {
    for (;;) {
      if (const char* res = doMatch(s, ep + 1)) return res;
      if (s < end_ && singleMatch(static_cast<unsigned char>(*s), p, ep))
        s++;
      else
        return nullptr;
    }
  }

  const char* startCapture(const char* s, const char* p, ptrdiff_t what) {
    int level = level_;
    if (level >= LUA_MAXCAPTURES) luaL_error(L_, "too many captures");
    capture_[level].init = s;
    capture_[level].len = what;
    level_ = level + 1;
    const char* res = doMatch(s, p);
    if (!res) level_--;
    return res;
  }

  const char* endCapture(const char* s, const char* p) {
    int l = captureToClose();
    capture_[l].len = s - capture_[l].init;
    const char* res = doMatch(s, p);
    if (!res) capture_[l].len = kUnfinished;
    return res;
  }

  const char* matchCapture(const char* s, int l) {
    l = checkCapture(l);
    size_t len = static_cast<size_t>(capture_[l].len);
    work_.add(len / 64 + 1);
    if (static_cast<size_t>(end_ - s) >= len && std::memcmp(capture_[l].init, s, len) == 0)
      return s + len;
    return nullptr;
  }

  const char* doMatch(const char* s, const char* p) {
    if (++depth_ > kMaxDepth) luaL_error(L_, "pattern too complex");
    const char* res = matchHere(s, p);
    depth_--;
    return res;
  }

  const char* matchHere(const char* s, const char* p) {
    for (;;) {  // each turn of the loop is Lua's tail call
      work_.add();
      switch (*p) {
        case '(':
          if (*(p + 1) == ')') return startCapture(s, p + 2, kPosition);
          return startCapture(s, p + 1, kUnfinished);
        case ')':
          return endCapture(s, p + 1);
        case '\0':
          return s;
        case '$':
          if (*(p + 1) == '\0') return s == end_ ? s : nullptr;
          break;
        case kEscape:
          switch (*(p + 1)) {
            case 'b':
              s = matchBalance(s, p + 2);
              if (!s) return nullptr;
              p += 4;
              continue;
            case 'f': {
              p += 2;
              if (*p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
              const char* ep = classEnd(p);
              char previous = (s == init_) ? '\0' : *(s - 1);
              if (matchBracketClass(static_cast<unsigned char>(previous), p, ep - 1) ||
                  !matchBracketClass(static_cast<unsigned char>(*s), p, ep - 1))
                return nullptr;
              p = ep;
              continue;
            }
            default:
              if (std::isdigit(static_cast<unsigned char>(*(p + 1)))) {
                s = matchCapture(s, static_cast<unsigned char>(*(p + 1)));
                if (!s) return nullptr;
                p += 2;
                continue;
              }
              break;
          }
          break;
        default:
          break;
      }
      // A single-character class, perhaps with a repetition.
      const char* ep = classEnd(p);
      bool m = s < end_ && singleMatch(static_cast<unsigned char>(*s), p, ep);
      switch (*ep) {
        case '?':
          if (m) {
            if (const char* res = doMatch(s + 1, ep + 1)) return res;
          }
          p = ep + 1;
          continue;
        case '*':
          return maxExpand(s, p, ep);
        case '+':
          return m ? maxExpand(s + 1, p, ep) : nullptr;
        case '-':
          return minExpand(s, p, ep);
        default:
          if (!m) return nullptr;
          s++;
          p = ep;
          continue;
      }
    }
  }

  lua_State* L_;
  WorkMeter work_;
  const char* init_;
  const char* end_;
  int level_ = 0;
  int depth_ = 0;
  Capture capture_[LUA_MAXCAPTURES];
};

// A relative string position: negative counts back from the end.
ptrdiff_t relativePosition(ptrdiff_t pos, size_t len) {
  if (pos < 0) pos += static_cast<ptrdiff_t>(len) + 1;
  return pos >= 0 ? pos : 0;
}

// The first `needle` in `haystack`, comparing with a look at the stop flags as it goes.
const char* findPlain(lua_State* L, const char* haystack, size_t hl, const char* needle,
                      size_t nl) {
  if (nl == 0) return haystack;
  if (nl > hl) return nullptr;
  WorkMeter work(L);
  const char* last = haystack + (hl - nl);
  for (const char* s = haystack; s <= last; s++) {
    s = static_cast<const char*>(std::memchr(s, *needle, static_cast<size_t>(last - s) + 1));
    if (!s) return nullptr;
    work.add(nl / 64 + 1);
    if (std::memcmp(s + 1, needle + 1, nl - 1) == 0) return s;
  }
  return nullptr;
}

int findAux(lua_State* L, bool find) {
  size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  ptrdiff_t init = relativePosition(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0)
    init = 0;
  else if (static_cast<size_t>(init) > ls)
    init = static_cast<ptrdiff_t>(ls);
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    if (const char* found = findPlain(L, s + init, ls - init, p, lp)) {
      lua_pushinteger(L, found - s + 1);
      lua_pushinteger(L, found - s + lp);
      return 2;
    }
  } else {
    Matcher m(L, s, ls);
    bool anchor = *p == '^';
    if (anchor) p++;
    const char* s1 = s + init;
    do {
      if (const char* e = m.match(s1, p)) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);
          lua_pushinteger(L, e - s);
          return m.pushCaptures(nullptr, nullptr) + 2;
        }
        return m.pushCaptures(s1, e);
      }
    } while (s1++ < m.subjectEnd() && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int strFind(lua_State* L) {
  return findAux(L, true);
}

int strMatch(lua_State* L) {
  return findAux(L, false);
}

int gmatchNext(lua_State* L) {
  size_t ls = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  Matcher m(L, s, ls);
  for (const char* src = s + static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(3)));
       src <= m.subjectEnd(); src++) {
    if (const char* e = m.match(src, p)) {
      lua_Integer next = e - s;
      if (e == src) next++;  // an empty match: go on at least one position
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      return m.pushCaptures(src, e);
    }
  }
  return 0;
}

int strGmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, gmatchNext, 3);
  return 1;
}

// The replacement text of gsub with `%0`..`%9` put in (argument 3 is a string or number).
void addReplacementText(Matcher& m, lua_State* L, luaL_Buffer* b, const char* s, const char* e) {
  size_t l = 0;
  const char* news = lua_tolstring(L, 3, &l);
  for (size_t i = 0; i < l; i++) {
    if (news[i] != kEscape) {
      luaL_addchar(b, news[i]);
      continue;
    }
    i++;  // the character after the escape (the text's final zero when it ends with one)
    if (!std::isdigit(static_cast<unsigned char>(news[i]))) {
      luaL_addchar(b, news[i]);
    } else if (news[i] == '0') {
      luaL_addlstring(b, s, e - s);
    } else {
      m.pushCapture(news[i] - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

void addReplacement(Matcher& m, lua_State* L, luaL_Buffer* b, const char* s, const char* e) {
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      addReplacementText(m, L, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = m.pushCaptures(s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      m.pushCapture(0, s, e);
      lua_gettable(L, 3);
      break;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the original text
    lua_pop(L, 1);
    lua_pushlstring(L, s, e - s);
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int strGsub(lua_State* L) {
  size_t srcl = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checkstring(L, 2);
  int tr = lua_type(L, 3);
  lua_Integer maxN = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  bool anchor = *p == '^';
  if (anchor) p++;
  luaL_argcheck(L,
                tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE,
                3, "string/function/table expected");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  Matcher m(L, src, srcl);
  lua_Integer n = 0;
  while (n < maxN) {
    const char* e = m.match(src, p);
    if (e) {
      n++;
      addReplacement(m, L, &b, src, e);
    }
    if (e && e > src)  // a non-empty match: go on after it
      src = e;
    else if (src < m.subjectEnd())
      luaL_addchar(&b, *src++);
    else
      break;
    if (anchor) break;
  }
  luaL_addlstring(&b, src, m.subjectEnd() - src);
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void openPatterns(lua_State* L) {
  lua_getglobal(L, "string");
  for (const luaL_Reg& f : {luaL_Reg{"find", strFind}, luaL_Reg{"match", strMatch},
                            luaL_Reg{"gmatch", strGmatch}, luaL_Reg{"gsub", strGsub}}) {
    lua_pushcfunction(L, f.func);
    lua_setfield(L, -2, f.name);
  }
  lua_pop(L, 1);
}

}  // namespace klv::lua
