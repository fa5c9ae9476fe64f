// The `json` module of scripts. Both directions work in the interpreter's own memory (the text
// being written, the tables being built), so the memory limit holds for them as for any script
// data, and both count their work, so a stop ends them. Lua errors are C++ exceptions in this
// build: an error anywhere unwinds cleanly.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "units/unit_lua/interpreter.hpp"
#include "units/unit_lua/sandbox_library.hpp"

namespace klv::lua {

namespace {

// Turns Lua values into JSON text and back. `encode` walks the value recursively with an Encoder
// that writes into a TextBuffer, then pushes the finished text as one string. `decode` is a
// recursive-descent Decoder that pushes each parsed value onto the Lua stack and builds tables
// with raw sets, using a second TextBuffer only for strings that hold escapes. Both stop at the
// same nesting limit as the service's own JSON code, and both check stack room at each level.
// Every failure is a `luaL_error`, so partly built text or tables are left for the collector.
constexpr int kMaxDepth = json::kMaxDepth;

// A growing text held in a userdata in a fixed stack slot, so it is charged to the interpreter
// and freed by its collector whatever happens.
class TextBuffer {
 public:
  // The nil reserves the slot that holds the userdata. Nothing may pop below this slot while the
  // buffer is in use, because `grow` replaces its contents by index.
  explicit TextBuffer(lua_State* L) : L_(L), work_(L) {
    lua_pushnil(L);
    slot_ = lua_gettop(L);
  }

  void append(const char* s, size_t n) {
    if (n == 0) return;
    // Written as `capacity_ - size_` rather than `size_ + n` so that a huge `n` cannot wrap the
    // sum and skip the growth.
    if (n > capacity_ - size_) grow(n);
    std::memcpy(data_ + size_, s, n);
    size_ += n;
    // One unit per started 64 bytes: appending 200 bytes adds 4 units, and appending 1 byte adds
    // 1.
    work_.add(n / 64 + 1);
  }
  void append(char c) { append(&c, 1); }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void clear() { size_ = 0; }
  std::string_view text() const { return {data_, size_}; }
  void push() const { lua_pushlstring(L_, data_, size_); }

 private:
  void grow(size_t more) {
    // Doubling keeps repeated appends cheap. The first growth is at least 256 bytes; a 300-byte
    // buffer that needs 10 more grows to 600.
    size_t want = std::max<size_t>({size_ + more, capacity_ * 2, 256});
    // Only true when `size_ + more` wrapped around.
    if (want < size_ + more) luaL_error(L_, "not enough memory");
    // Past the interpreter's memory limit the allocator refuses, and this raises the script's
    // memory error.
    auto* bigger = static_cast<char*>(lua_newuserdata(L_, want));
    if (size_) std::memcpy(bigger, data_, size_);
    // The copy is done while the old block is still anchored in the slot. Replacing the slot then
    // leaves the old block to the collector.
    lua_replace(L_, slot_);
    data_ = bigger;
    capacity_ = want;
  }

  lua_State* L_;
  WorkMeter work_;
  int slot_ = 0;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A string literal as the service writes JSON: control characters escaped, invalid UTF-8 as
// U+FFFD.
void appendString(TextBuffer& out, const char* s, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append('"');
  auto* p = reinterpret_cast<const unsigned char*>(s);
  auto* end = p + n;
  // Printable ASCII and valid UTF-8 sequences stay in the pending run and are written with a
  // single append.
  const unsigned char* plain = p;  // start of the run not yet written
  auto flush = [&](const unsigned char* upTo) {
    if (upTo > plain) out.append(reinterpret_cast<const char*>(plain), upTo - plain);
  };
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      p++;
      continue;
    }
    if (c >= 0x80) {
      bool valid = false;
      size_t len = utf8::sequence(p, end, &valid);
      if (valid) {
        p += len;
        continue;
      }
      // The bytes that `utf8::sequence` reports as one bad sequence become a single U+FFFD.
      flush(p);
      out.append("\xEF\xBF\xBD");
      p += len;
      plain = p;
      continue;
    }
    flush(p);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
    }
    p++;
    plain = p;
  }
  flush(p);
  out.append('"');
}

void appendNumber(lua_State* L, TextBuffer& out, lua_Number v) {
  if (!std::isfinite(v)) luaL_error(L, "json.encode: cannot encode NaN or infinity");
  // Whole numbers below 2^53 are written as integers, so 3.0 becomes "3" and -0.0 becomes "0".
  // Other numbers go through the service's own formatter.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  out.append(json::formatNumber(v));
}

class Encoder {
 public:
  Encoder(lua_State* L, TextBuffer& out) : L_(L), out_(out), work_(L) {}

  // Every value counts as one unit of work, so a wide or deep structure can be stopped part-way.
  void value(int index, int depth) {
    work_.add();
    switch (lua_type(L_, index)) {
      case LUA_TNIL:
        out_.append("null");
        break;
      case LUA_TBOOLEAN:
        out_.append(lua_toboolean(L_, index) ? "true" : "false");
        break;
      case LUA_TNUMBER:
        appendNumber(L_, out_, lua_tonumber(L_, index));
        break;
      case LUA_TSTRING: {
        size_t n = 0;
        const char* s = lua_tolstring(L_, index, &n);
        appendString(out_, s, n);
        break;
      }
      case LUA_TTABLE:
        table(index, depth);
        break;
      default:
        luaL_error(L_, "json.encode: cannot encode a %s", luaL_typename(L_, index));
    }
  }

 private:
  void table(int index, int depth) {
    // This check also keeps `path_[depth]` inside its array.
    if (depth >= kMaxDepth) luaL_error(L_, "json.encode: nested too deep");
    // A table met again on its own path holds itself: its text would never end.
    const void* self = lua_topointer(L_, index);
    // Only the table's ancestors are compared. A table shared by two sibling members is not a
    // cycle and is written out twice.
    for (int i = 0; i < depth; i++)
      if (path_[i] == self) luaL_error(L_, "json.encode: a table that holds itself");
    path_[depth] = self;
    luaL_checkstack(L_, 4, "json.encode: nested too deep");
    size_t length = 0;
    // Array elements are read with `lua_rawgeti`, so metatables do not change what gets written.
    if (isArray(index, &length)) {
      out_.append('[');
      for (size_t i = 1; i <= length; ++i) {
        if (i > 1) out_.append(',');
        lua_rawgeti(L_, index, static_cast<int>(i));
        value(lua_gettop(L_), depth + 1);
        lua_pop(L_, 1);
      }
      out_.append(']');
      return;
    }
    out_.append('{');
    bool first = true;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      work_.add();
      // When a member is skipped, `first` stays true, so the comma placement remains correct.
      if (key(index, first)) {
        first = false;
        value(lua_gettop(L_), depth + 1);
      }
      lua_pop(L_, 1);
    }
    out_.append('}');
  }

  // Writes the member name of the key below the value on the stack's top; false when the member
  // is left out.
  bool key(int table, bool first) {
    std::string number;
    const char* s = nullptr;
    size_t n = 0;
    // A number key is formatted into a separate std::string and never passed to `lua_tolstring`.
    // Converting a key in place would break the `lua_next` walk over the table.
    if (lua_type(L_, -2) == LUA_TSTRING) {
      s = lua_tolstring(L_, -2, &n);
    } else if (lua_type(L_, -2) == LUA_TNUMBER) {
      number = json::formatNumber(lua_tonumber(L_, -2));
      // A string key of the same text wins, as a JSON object has each name once.
      lua_pushlstring(L_, number.data(), number.size());
      // Raw lookup of the formatted text. For example, a numeric key 2.5 is dropped when the table
      // also holds a string key whose text equals 2.5's formatted text.
      lua_rawget(L_, table);
      bool shadowed = !lua_isnil(L_, -1);
      lua_pop(L_, 1);
      if (shadowed) return false;
      s = number.data();
      n = number.size();
    } else {
      luaL_error(L_, "json.encode: a table key must be a string or a number, not %s",
                 luaL_typename(L_, -2));
    }
    if (!first) out_.append(',');
    appendString(out_, s, n);
    out_.append(':');
    return true;
  }

  // A table is an array when its keys are exactly 1..n (n > 0).
  bool isArray(int index, size_t* length) {
    // This needs an extra full pass over the keys. {10,20,30} gives count 3 and largest 3, so it
    // is an array of length 3. {[1]=a,[3]=c} gives count 2 and largest 3, so it is an object. An
    // empty table has count 0 and encodes as "{}".
    size_t count = 0;
    double largest = 0;
    bool array = true;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      lua_pop(L_, 1);
      work_.add();
      ++count;
      if (lua_type(L_, -1) != LUA_TNUMBER) {
        array = false;
        continue;
      }
      double k = lua_tonumber(L_, -1);
      if (k < 1 || k != std::floor(k)) array = false;
      largest = std::max(largest, k);
    }
    *length = count;
    return array && count > 0 && largest == static_cast<double>(count);
  }

  lua_State* L_;
  TextBuffer& out_;
  WorkMeter work_;
  const void* path_[kMaxDepth];
};

// Reads JSON text (RFC 8259: one value, whitespace around it) into Lua values: objects and
// arrays become tables, null becomes nil.
class Decoder {
 public:
  Decoder(lua_State* L, const char* text, size_t size)
      : L_(L), p_(text), begin_(text), end_(text + size), scratch_(L), work_(L) {}

  // The input must hold exactly one value, with optional whitespace around it.
  void document() {
    space();
    value(0);
    space();
    if (p_ != end_) fail("unexpected text after the value");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    // Positions are 1-based: an error at the first byte reports byte 1.
    luaL_error(L_, "json.decode: %s at byte %d", what, static_cast<int>(p_ - begin_) + 1);
    // `luaL_error` never returns; this marks the function as not returning to the compiler.
    __builtin_unreachable();
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }

  bool literal(const char* word) {
    size_t n = std::strlen(word);
    // The remaining length is checked first, so `memcmp` never reads past the end of the text.
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  void value(int depth) {
    work_.add();
    luaL_checkstack(L_, 4, "json.decode: nested too deep");
    if (p_ == end_) fail("unexpected end of text");
    switch (*p_) {
      case '{':
        object(depth);
        return;
      case '[':
        array(depth);
        return;
      case '"':
        string();
        return;
      case 't':
        if (!literal("true")) fail("invalid literal");
        lua_pushboolean(L_, 1);
        return;
      case 'f':
        if (!literal("false")) fail("invalid literal");
        lua_pushboolean(L_, 0);
        return;
      case 'n':
        if (!literal("null")) fail("invalid literal");
        lua_pushnil(L_);
        return;
      // Any byte that cannot start a number fails inside `number` with "unexpected character".
      default:
        number();
    }
  }

  void enter(int depth) {
    if (depth >= kMaxDepth) fail("nested too deep");
  }

  void array(int depth) {
    enter(depth);
    p_++;
    lua_newtable(L_);
    space();
    if (p_ < end_ && *p_ == ']') {
      p_++;
      return;
    }
    for (int i = 1;; i++) {
      space();
      value(depth + 1);
      // A null element pushes nil, and setting nil stores nothing. So [1,null,3] becomes a table
      // with only keys 1 and 3.
      lua_rawseti(L_, -2, i);
      space();
      if (p_ < end_ && *p_ == ',') {
        p_++;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        p_++;
        return;
      }
      fail("expected ',' or ']'");
    }
  }

  void object(int depth) {
    enter(depth);
    p_++;
    lua_newtable(L_);
    space();
    if (p_ < end_ && *p_ == '}') {
      p_++;
      return;
    }
    for (;;) {
      space();
      if (p_ == end_ || *p_ != '"') fail("expected a member name");
      string();
      space();
      if (p_ == end_ || *p_ != ':') fail("expected ':'");
      p_++;
      space();
      value(depth + 1);
      // The stack holds the table, the key and the value. If a name appears twice, the later value
      // wins, and a null member leaves no entry.
      lua_rawset(L_, -3);
      space();
      if (p_ < end_ && *p_ == ',') {
        p_++;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        p_++;
        return;
      }
      fail("expected ',' or '}'");
    }
  }

  // Accepts both upper- and lower-case hex digits; "00e9" gives 0xE9.
  unsigned hex4() {
    if (end_ - p_ < 4) fail("invalid \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("invalid \\u escape");
    }
    return v;
  }

  // Encodes a code point as standard UTF-8: 0xE9 becomes two bytes, and 0x1F600 becomes four.
  void appendUtf8(unsigned cp) {
    char u[4];
    size_t n;
    if (cp < 0x80) {
      u[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      u[0] = static_cast<char>(0xC0 | (cp >> 6));
      u[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      u[0] = static_cast<char>(0xE0 | (cp >> 12));
      u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      u[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      u[0] = static_cast<char>(0xF0 | (cp >> 18));
      u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      u[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    scratch_.append(u, n);
  }

  void escape() {
    p_++;  // the backslash
    if (p_ == end_) fail("unexpected end of text");
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_.append(c);
        return;
      case 'b':
        scratch_.append('\b');
        return;
      case 'f':
        scratch_.append('\f');
        return;
      case 'n':
        scratch_.append('\n');
        return;
      case 'r':
        scratch_.append('\r');
        return;
      case 't':
        scratch_.append('\t');
        return;
      case 'u': {
        unsigned cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone high surrogate");
          p_ += 2;
          unsigned low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone high surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(cp);
        return;
      }
      default:
        // Steps back so the error reports the byte after the backslash.
        p_--;
        fail("invalid escape");
    }
  }

  void string() {
    p_++;  // the opening quote
    // The scratch buffer is only filled once an escape is seen. Every escape appends at least one
    // byte, so an empty scratch means the string had no escapes.
    scratch_.clear();
    const char* run = p_;  // the bytes not yet copied to scratch
    auto* end = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
      if (p_ == end_) fail("unterminated string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) fail("control character in a string");
      if (c == '\\') {
        scratch_.append(run, static_cast<size_t>(p_ - run));
        escape();
        run = p_;
        continue;
      }
      if (c >= 0x80) {
        bool valid = false;
        size_t len = utf8::sequence(reinterpret_cast<const unsigned char*>(p_), end, &valid);
        if (!valid) fail("invalid UTF-8");
        p_ += len;
        continue;
      }
      p_++;
    }
    // Counts the final unescaped run. Bytes already copied into scratch were counted by the
    // buffer's own meter.
    work_.add(static_cast<size_t>(p_ - run) / 64);
    if (scratch_.text().empty()) {
      // Fast path: the string is pushed straight from the input, with no copy into scratch.
      lua_pushlstring(L_, run, static_cast<size_t>(p_ - run));
    } else {
      scratch_.append(run, static_cast<size_t>(p_ - run));
      scratch_.push();
    }
    p_++;  // the closing quote
  }

  void number() {
    const char* start = p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
      return p_ > from;
    };
    if (p_ < end_ && *p_ == '-') p_++;
    // A leading zero takes no further digits. In "01" the number ends after "0", and the "1" then
    // fails as unexpected text.
    if (p_ < end_ && *p_ == '0') {
      p_++;
    } else if (!digits()) {
      // Resets the position so the error points at where the number starts.
      p_ = start;
      fail("unexpected character");
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      p_++;
      integer = false;
      if (!digits()) fail("expected a digit");
    }
    bool negativeExponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negativeExponent = *p_++ == '-';
      if (!digits()) fail("expected a digit");
    }
    double v = 0;
    // Only the bytes the grammar above accepted are parsed. The result must use all of them.
    auto [ptr, ec] = std::from_chars(start, p_, v);
    if (ec == std::errc::result_out_of_range) {
      if (!negativeExponent) {
        p_ = start;
        fail("number out of range");
      }
      // For example, "1e-400" reads as zero, while "1e400" fails as out of range.
      v = *start == '-' ? -0.0 : 0.0;  // too small to tell from zero
    } else if (ec != std::errc() || ptr != p_) {
      p_ = start;
      fail("invalid number");
    }
    // An integer has no sign of zero: -0 reads as 0, as the service's parser reads it.
    if (integer && v == 0) v = 0;
    lua_pushnumber(L_, v);
  }

  lua_State* L_;
  const char* p_;
  const char* begin_;
  const char* end_;
  TextBuffer scratch_;  // strings with escapes are put together here
  WorkMeter work_;
};

// After `settop`, index 1 holds the value and the buffer takes slot 2. The Encoder only reads from
// index 1.
int encode(lua_State* L) {
  luaL_checkany(L, 1);
  lua_settop(L, 1);
  TextBuffer out(L);
  Encoder(L, out).value(1, 0);
  out.push();
  return 1;
}

int decode(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  // The argument string stays at index 1, which keeps `s` valid during the parse. The scratch
  // buffer takes slot 2, and the decoded value ends on top and is what gets returned.
  lua_settop(L, 1);
  Decoder(L, s, n).document();
  return 1;
}

// The list ends with a null entry, because `loadModule` stops at the first entry with no name.
const luaL_Reg kFunctions[] = {{"encode", encode}, {"decode", decode}, {nullptr, nullptr}};

}  // namespace

void openJson(Interpreter& interpreter) {
  // The interpreter becomes upvalue 1 of both functions, although neither of them reads it.
  interpreter.preload("json", kFunctions, &interpreter);
}

}  // namespace klv::lua
