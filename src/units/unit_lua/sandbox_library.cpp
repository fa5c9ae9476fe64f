// Loaders, catching functions and the long-running library functions of the sandbox. The
// versions here keep Lua 5.1's behaviour (arguments, results, error texts) and add what the
// sandbox needs: a look at the stop flags while they work, and no bytecode.
#include "units/unit_lua/sandbox_library.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "units/unit_lua/interpreter.hpp"

namespace klv::lua {

WorkMeter::WorkMeter(lua_State* L) : L_(L), interpreter_(Interpreter::of(L)) {}

void WorkMeter::add(size_t units) {
  interpreter_.addWork(L_, units);
}

namespace {

// The parser gets at most this much text at a time and looks at nothing while it parses it.
// Its work per byte is not bounded: each `or` of a long chain walks all the chain's jumps before
// it (quadratic in the chain, so 400 kB of "a or " are minutes). The work per piece is the
// chain's length times the terms in the piece; a piece of a few terms keeps a stop's wait
// within milliseconds where a piece of 16 kB would be seconds.
constexpr size_t kSlice = 64;

// Hands text to the parser: a fixed text, or the pieces a reader function returns (kept alive
// in a stack slot of the caller). Lua takes a chunk whose first byte is the escape character as
// bytecode, which it does not check and which reaches native code; such a chunk is refused here,
// before the parser sees its first byte.
struct ChunkReader {
  int function = 0;  // stack index of the reader function; 0 for a fixed text
  int slot = 0;      // stack index that keeps the current piece alive
  const char* next = nullptr;
  size_t left = 0;
  bool started = false;
};

const char* readChunk(lua_State* L, void* ud, size_t* size) {
  auto* r = static_cast<ChunkReader*>(ud);
  *size = 0;
  Interpreter::of(L).checkStop(L);
  if (r->left == 0 && r->function != 0) {
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, r->function);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return nullptr;
    }
    if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
    lua_replace(L, r->slot);
    r->next = lua_tolstring(L, r->slot, &r->left);
  }
  // An empty piece ends the chunk, as in Lua.
  if (r->left == 0) return nullptr;
  if (!r->started) {
    r->started = true;
    if (r->next[0] == LUA_SIGNATURE[0]) {
      lua_pushliteral(L, "attempt to load a binary chunk");
      lua_error(L);
    }
  }
  const char* piece = r->next;
  *size = std::min(r->left, kSlice);
  r->next += *size;
  r->left -= *size;
  return piece;
}

// load(f [, chunkname]) and loadstring(s [, chunkname]): the function, or nil and the message.
int loadResult(lua_State* L, int status) {
  // A stop inside a reader function or the parser ends the running code, not just this load.
  Interpreter::of(L).checkStop(L);
  if (status == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

int load(lua_State* L) {
  const char* name = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 3);
  ChunkReader reader{.function = 1, .slot = 3};
  return loadResult(L, lua_load(L, readChunk, &reader, name));
}

int loadString(lua_State* L) {
  size_t size = 0;
  const char* text = luaL_checklstring(L, 1, &size);
  const char* name = luaL_optstring(L, 2, text);
  return loadResult(L, loadText(L, text, size, name));
}

// pcall: the library's (upvalue 1), then a look at the stop flags: a stop that it caught and
// returned as a value is raised again.
int passStop(lua_State* L) {
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  Interpreter::of(L).checkStop(L);
  return lua_gettop(L);
}

// The message handler of xpcall. Lua calls it from where the error was raised; for the stop
// that is inside the count hook, with hooks off until the next protected call, so a handler of
// the script would run there unstoppable. Once the interpreter must stop, the error goes on as
// it is and the script's handler (upvalue 1) is not called.
int messageHandler(lua_State* L) {
  if (Interpreter::of(L).stopReason()) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// xpcall(f, handler) as in Lua 5.1, with the handler behind `messageHandler`.
int xpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushcclosure(L, messageHandler, 1);
  lua_insert(L, 1);
  int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  Interpreter::of(L).checkStop(L);
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

// coroutine.resume: the library's (upvalue 1), with the coroutine marked as running.
int resumeCoroutine(lua_State* L) {
  Interpreter& interpreter = Interpreter::of(L);
  lua_State* co = lua_tothread(L, 1);
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  {
    Interpreter::Running running(interpreter, co ? co : L);
    lua_call(L, n, LUA_MULTRET);
  }
  interpreter.checkStop(L);
  return lua_gettop(L);
}

// The function coroutine.wrap gives: the library's one (upvalue 1), with its coroutine (upvalue
// 2) marked as running. Its errors pass as they come.
int callWrapped(lua_State* L) {
  Interpreter& interpreter = Interpreter::of(L);
  lua_State* co = lua_tothread(L, lua_upvalueindex(2));
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  {
    Interpreter::Running running(interpreter, co);
    lua_call(L, n, LUA_MULTRET);
  }
  return lua_gettop(L);
}

// coroutine.wrap(f): the library's (upvalue 1) wrapped function, behind `callWrapped`.
int wrapCoroutine(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  lua_getupvalue(L, -1, 1);  // the coroutine, upvalue of the library's function
  lua_pushcclosure(L, callWrapped, 2);
  return 1;
}

void wrapWith(lua_State* L, int table, const char* name, lua_CFunction f) {
  lua_getfield(L, table, name);
  lua_pushcclosure(L, f, 1);
  lua_setfield(L, table, name);
}

// Integer arguments as Lua 5.1 reads them, without its undefined conversion of numbers past the
// int range.
int toInt(lua_Number v) {
  if (!(v > INT_MIN)) return INT_MIN;  // NaN too
  if (v >= INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

int checkInt(lua_State* L, int arg) {
  return toInt(luaL_checknumber(L, arg));
}

int optInt(lua_State* L, int arg, int def) {
  return lua_isnoneornil(L, arg) ? def : checkInt(L, arg);
}

// The length `#t` of the table argument.
int tableLength(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  return static_cast<int>(lua_objlen(L, 1));
}

// string.rep(s, n): the text is built in memory of the interpreter (a failed allocation is the
// script's memory error), with no work at all for an empty text.
int stringRep(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  int n = checkInt(L, 2);
  if (n <= 0 || len == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  size_t count = static_cast<size_t>(n);
  Interpreter& interpreter = Interpreter::of(L);
  if (len > interpreter.limit() / count) return luaL_error(L, "not enough memory");
  size_t total = len * count;
  auto* out = static_cast<char*>(lua_newuserdata(L, total));
  WorkMeter work(L);
  std::memcpy(out, s, len);
  // Doubling copies, each one looked at by the meter.
  for (size_t done = len; done < total;) {
    size_t piece = std::min(done, total - done);
    std::memcpy(out + done, out, piece);
    done += piece;
    work.add(piece / 64 + 1);
  }
  lua_pushlstring(L, out, total);
  return 1;
}

int tableInsert(lua_State* L) {
  int e = tableLength(L) + 1;  // the first empty element
  int pos = 0;
  switch (lua_gettop(L)) {
    case 2:
      pos = e;
      break;
    case 3: {
      pos = checkInt(L, 2);
      if (pos > e) e = pos;
      WorkMeter work(L);
      for (int i = e; i > pos; i--) {
        lua_rawgeti(L, 1, i - 1);
        lua_rawseti(L, 1, i);
        work.add();
      }
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_rawseti(L, 1, pos);
  return 0;
}

int tableRemove(lua_State* L) {
  int e = tableLength(L);
  int pos = optInt(L, 2, e);
  if (!(1 <= pos && pos <= e)) return 0;
  lua_rawgeti(L, 1, pos);
  WorkMeter work(L);
  for (; pos < e; pos++) {
    lua_rawgeti(L, 1, pos + 1);
    lua_rawseti(L, 1, pos);
    work.add();
  }
  lua_pushnil(L);
  lua_rawseti(L, 1, e);
  return 1;
}

// Lua 5.1's quicksort, step for step (the same order for the same comparisons, the same error
// for an invalid order function), with every comparison counted.
class Sorter {
 public:
  explicit Sorter(lua_State* L) : L_(L), work_(L) {}

  void sort(int l, int u) {
    while (l < u) {
      int i, j;
      // Order a[l], a[(l+u)/2] and a[u].
      lua_rawgeti(L_, 1, l);
      lua_rawgeti(L_, 1, u);
      if (less(-1, -2))
        set2(l, u);
      else
        lua_pop(L_, 2);
      if (u - l == 1) break;
      i = (l + u) / 2;
      lua_rawgeti(L_, 1, i);
      lua_rawgeti(L_, 1, l);
      if (less(-2, -1)) {
        set2(i, l);
      } else {
        lua_pop(L_, 1);
        lua_rawgeti(L_, 1, u);
        if (less(-1, -2))
          set2(i, u);
        else
          lua_pop(L_, 2);
      }
      if (u - l == 2) break;
      lua_rawgeti(L_, 1, i);  // the pivot
      lua_pushvalue(L_, -1);
      lua_rawgeti(L_, 1, u - 1);
      set2(i, u - 1);
      // a[l] <= P == a[u-1] <= a[u]: only a[l+1..u-2] is left to partition.
      i = l;
      j = u - 1;
      for (;;) {
        while (lua_rawgeti(L_, 1, ++i), less(-1, -2)) {
          if (i > u) luaL_error(L_, "invalid order function for sorting");
          lua_pop(L_, 1);
        }
        while (lua_rawgeti(L_, 1, --j), less(-3, -1)) {
          if (j < l) luaL_error(L_, "invalid order function for sorting");
          lua_pop(L_, 1);
        }
        if (j < i) {
          lua_pop(L_, 3);
          break;
        }
        set2(i, j);
      }
      lua_rawgeti(L_, 1, u - 1);
      lua_rawgeti(L_, 1, i);
      set2(u - 1, i);
      // The smaller part recursively (depth stays logarithmic), the larger one in this loop.
      if (i - l < u - i) {
        j = l;
        i = i - 1;
        l = i + 2;
      } else {
        j = i + 1;
        i = u;
        u = j - 2;
      }
      sort(j, i);
    }
  }

 private:
  bool less(int a, int b) {
    work_.add();
    if (!lua_isnil(L_, 2)) {
      lua_pushvalue(L_, 2);
      lua_pushvalue(L_, a - 1);
      lua_pushvalue(L_, b - 2);
      lua_call(L_, 2, 1);
      bool r = lua_toboolean(L_, -1) != 0;
      lua_pop(L_, 1);
      return r;
    }
    return lua_lessthan(L_, a, b) != 0;
  }
  void set2(int i, int j) {
    lua_rawseti(L_, 1, i);
    lua_rawseti(L_, 1, j);
  }

  lua_State* L_;
  WorkMeter work_;
};

int tableSort(lua_State* L) {
  int n = tableLength(L);
  luaL_checkstack(L, 40, "");
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  Sorter(L).sort(1, n);
  return 0;
}

void setField(lua_State* L, const char* table, const char* name, lua_CFunction f) {
  lua_getglobal(L, table);
  if (f)
    lua_pushcfunction(L, f);
  else
    lua_pushnil(L);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

}  // namespace

int loadText(lua_State* L, const char* text, size_t size, const char* name) {
  ChunkReader reader{.next = text, .left = size};
  return lua_load(L, readChunk, &reader, name);
}

void openLoaders(lua_State* L) {
  lua_register(L, "load", load);
  lua_register(L, "loadstring", loadString);
  wrapWith(L, LUA_GLOBALSINDEX, "pcall", passStop);
  lua_register(L, "xpcall", xpcall);
  lua_getglobal(L, "coroutine");
  wrapWith(L, lua_gettop(L), "resume", resumeCoroutine);
  wrapWith(L, lua_gettop(L), "wrap", wrapCoroutine);
  lua_pop(L, 1);
}

void openBoundedLibrary(lua_State* L) {
  // Bytecode can only be refused where it is loaded; without `dump` a script cannot even make
  // its own.
  setField(L, "string", "dump", nullptr);
  setField(L, "string", "rep", stringRep);
  setField(L, "table", "insert", tableInsert);
  setField(L, "table", "remove", tableRemove);
  setField(L, "table", "sort", tableSort);
}

}  // namespace klv::lua
