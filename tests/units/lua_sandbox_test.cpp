// The Lua sandbox on its own: what a script can reach, and that whatever a script does, its run
// ends within its budget and inside its memory limit.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <future>
#include <iterator>
#include <random>
#include <thread>

#include "platform/json.hpp"
#include "units/unit_lua/interpreter.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces malloc's: it counts the heap (declared here, as GCC ships
// no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace klv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long past its budget a run may end: a look at the stop flags is never more than a few
// milliseconds away, the rest is room for a loaded machine and the sanitizers (a run that does
// not stop overshoots by seconds, or for ever).
constexpr milliseconds kLateness = 1s;
// How far the process heap may rise above the interpreter's limit while a script runs.
constexpr size_t kHeapSlack = size_t{16} << 20;

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The highest rise of the process heap above where it stood when the watch began.
class HeapWatch {
 public:
  HeapWatch() : base_(heapInUse()) {
    thread_ = std::thread([this] {
      while (!done_) {
        size_t now = heapInUse();
        if (now > base_) peak_ = std::max(peak_.load(), now - base_);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~HeapWatch() { stop(); }
  size_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  const size_t base_;
  std::atomic<bool> done_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

// A Lua 5.1 chunk in bytecode, as a stock interpreter dumps it.
std::string bytecode() {
  lua_State* L = luaL_newstate();
  std::string out;
  luaL_loadstring(L, "return 1 + 1");
  lua_dump(
      L,
      [](lua_State*, const void* p, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
        return 0;
      },
      &out);
  lua_close(L);
  return out;
}

// Big inputs made before a run, so that the script's time goes to the attack: `spaces` (32 MB of
// spaces) and `numbers` (2^22 numbers out of order), each when the script names it.
void prepareInputs(lua::Interpreter& lua, const std::string& script) {
  EXPECT_TRUE(lua.protect([&](lua_State* L) {
    if (script.find("spaces") != std::string::npos) {
      std::string spaces(size_t{32} << 20, ' ');
      lua_pushlstring(L, spaces.data(), spaces.size());
      lua_setglobal(L, "spaces");
    }
    if (script.find("numbers") != std::string::npos) {
      constexpr int kCount = 1 << 22;
      lua_createtable(L, kCount, 0);
      for (int i = 1; i <= kCount; i++) {
        lua_pushnumber(L, (static_cast<int64_t>(i) * 7919) % kCount);
        lua_rawseti(L, -2, i);
      }
      lua_setglobal(L, "numbers");
    }
  }));
}

struct RunOutcome {
  bool ended = false;    // false: still running long after its budget, and left to its thread
  Status status;         // of the run
  std::string result;    // the global `result` after the run, as text
  milliseconds late{0};  // how long past its budget the run ended
  size_t heapRise = 0;
};

struct RunOptions {
  milliseconds budget = 5s;
  size_t limitMb = 16;
  bool chunkIsBytecode = false;
};

// Runs `script` with a deadline on a thread of its own, the global `bytecode` set to a dumped
// chunk. A run still going seconds past its budget is given up.
RunOutcome runSandboxed(const std::string& script, RunOptions o = {}) {
  auto lua = std::make_shared<lua::Interpreter>(o.limitMb << 20);
  lua::openJson(*lua);
  std::string chunk = bytecode();
  EXPECT_TRUE(lua->protect([&](lua_State* L) {
    lua_pushlstring(L, chunk.data(), chunk.size());
    lua_setglobal(L, "bytecode");
  }));
  prepareInputs(*lua, script);
  auto done = std::make_shared<std::promise<std::pair<Status, Clock::time_point>>>();
  auto ended = done->get_future();
  RunOutcome out;
  HeapWatch heap;
  auto deadline = Clock::now() + o.budget;
  lua->setDeadline(deadline);
  std::thread worker([lua, done, text = o.chunkIsBytecode ? chunk : script] {
    auto st = lua->run(text, "test");
    done->set_value({st, Clock::now()});
  });
  // Past its deadline the run is nudged now and then, as the Lua unit does.
  bool stopped = ended.wait_until(deadline) == std::future_status::ready;
  while (!stopped && Clock::now() < deadline + 3s) {
    lua->nudge();
    stopped = ended.wait_for(20ms) == std::future_status::ready;
  }
  if (!stopped) {
    lua->cancel();
    worker.detach();
    return out;
  }
  worker.join();
  auto [status, at] = ended.get();
  out.ended = true;
  out.status = status;
  out.late = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(at - deadline));
  out.heapRise = heap.stop();
  lua->clearDeadline();
  EXPECT_TRUE(lua->protect([&](lua_State* L) {
    lua_getglobal(L, "result");
    size_t n = 0;
    if (const char* s = lua_tolstring(L, -1, &n)) out.result.assign(s, n);
  }));
  return out;
}

struct EscapeCase {
  const char* name;
  const char* script;
  // What the run fails with (one of the texts split by '|'); empty: it must succeed.
  const char* error;
  // A text the global `result` holds afterwards (empty: not looked at).
  const char* result = "";
  RunOptions options = {};
};

bool containsOneOf(const std::string& text, const std::string& choices) {
  size_t from = 0;
  while (from <= choices.size()) {
    size_t bar = choices.find('|', from);
    if (bar == std::string::npos) bar = choices.size();
    if (text.find(choices.substr(from, bar - from)) != std::string::npos) return true;
    from = bar + 1;
  }
  return false;
}

class LuaEscapes : public ::testing::TestWithParam<EscapeCase> {};

// Every road out of the sandbox that is known, with what it meets: a refusal, the stop within
// the budget, or the memory limit. Whatever the road, the run ends in time and the process heap
// stays near the interpreter's limit.
TEST_P(LuaEscapes, AreClosed) {
  const auto& c = GetParam();
  RunOutcome r = runSandboxed(c.script, c.options);
  ASSERT_TRUE(r.ended) << "the run did not stop";
  EXPECT_LE(r.late, kLateness);
  EXPECT_LE(r.heapRise, (c.options.limitMb << 20) + kHeapSlack);
  if (*c.error) {
    ASSERT_FALSE(r.status) << "ran to its end";
    EXPECT_TRUE(containsOneOf(r.status.message(), c.error)) << r.status.message();
  } else {
    EXPECT_TRUE(r.status) << r.status.message();
  }
  if (*c.result) {
    EXPECT_NE(r.result.find(c.result), std::string::npos) << r.result;
  }
}

constexpr const char* kTooLong = "script ran too long";
// Rows about the stop get little time; the others all they need.
constexpr RunOptions kStopSoon = {.budget = 200ms};
constexpr const char* kMemoryOrStop = "not enough memory|script ran too long";

INSTANTIATE_TEST_SUITE_P(
    Table, LuaEscapes,
    ::testing::Values(
        // Bytecode is checked by nobody and reaches native code: every loader refuses it.
        EscapeCase{
            "bytecode_run", "", "attempt to load a binary chunk", "", {.chunkIsBytecode = true}},
        EscapeCase{"bytecode_loadstring", "result = select(2, loadstring(bytecode))", "",
                   "attempt to load a binary chunk"},
        EscapeCase{"bytecode_load_one_piece", R"(local given
            result = select(2, load(function()
              if not given then given = true return bytecode end
            end)))",
                   "", "attempt to load a binary chunk"},
        EscapeCase{"bytecode_load_split_over_pieces", R"(local i = 0
            result = select(2, load(function()
              i = i + 1
              if i <= #bytecode then return bytecode:sub(i, i) end
            end)))",
                   "", "attempt to load a binary chunk"},
        EscapeCase{"string_dump_is_gone", "result = tostring(string.dump)", "", "nil"},
        // Functions that catch errors pass the stop on.
        EscapeCase{"load_reader", "while true do load(function() while true do end end) end",
                   kTooLong, "", kStopSoon},
        EscapeCase{"pcall", "while true do pcall(function() while true do end end) end", kTooLong,
                   "", kStopSoon},
        EscapeCase{"xpcall", "while true do xpcall(function() while true do end end, print) end",
                   kTooLong, "", kStopSoon},
        EscapeCase{"xpcall_handler",
                   "while true do xpcall(error, function() while true do end end) end", kTooLong,
                   "", kStopSoon},
        EscapeCase{"coroutine_resume", R"(while true do
              coroutine.resume(coroutine.create(function() while true do end end))
            end)",
                   kTooLong, "", kStopSoon},
        EscapeCase{"coroutine_wrap",
                   "while true do pcall(coroutine.wrap(function() while true do end end)) end",
                   kTooLong, "", kStopSoon},
        EscapeCase{"gsub_function", R"(while true do
              pcall(string.gsub, "a", "a", function() while true do end end)
            end)",
                   kTooLong, "", kStopSoon},
        EscapeCase{"sort_comparator", R"(while true do
              pcall(table.sort, {3, 2, 1}, function() while true do end end)
            end)",
                   kTooLong, "", kStopSoon},
        EscapeCase{"index_metamethod", R"(local t = setmetatable({}, {__index = function()
              while true do end
            end})
            while true do pcall(function() return t.x end) end)",
                   kTooLong, "", kStopSoon},
        EscapeCase{"tostring_metamethod", R"(local t = setmetatable({}, {__tostring = function()
              while true do end
            end})
            while true do pcall(tostring, t) end)",
                   kTooLong, "", kStopSoon},
        // Long work inside one library call stops too.
        EscapeCase{"backtracking_find", "string.rep('a', 3000):find('.-.-.-.-.-.-b')", kTooLong, "",
                   kStopSoon},
        EscapeCase{"backtracking_match", "string.rep('a', 3000):match('.-.-.-.-.-.-b')", kTooLong,
                   "", kStopSoon},
        EscapeCase{"backtracking_gmatch",
                   "for _ in string.rep('a', 3000):gmatch('.-.-.-.-.-.-b') do end", kTooLong, "",
                   kStopSoon},
        EscapeCase{"backtracking_gsub", "string.rep('a', 3000):gsub('.-.-.-.-.-.-b', '')", kTooLong,
                   "", kStopSoon},
        EscapeCase{"plain_find", R"(local s = string.rep('a', 2^20)
            s:find(string.rep('a', 2^19) .. 'b', 1, true))",
                   kTooLong, "", kStopSoon},
        EscapeCase{"pattern_deeper_than_the_stack",
                   "string.rep('a', 2^20):match(string.rep('a?', 2^20))", "pattern too complex"},
        EscapeCase{"string_rep_of_nothing", "result = #string.rep('', 2^31 - 1)", "", "0"},
        EscapeCase{"string_rep_past_the_limit", "string.rep('x', 2^31 - 1)", "not enough memory"},
        EscapeCase{"table_insert_far_below", "table.insert({}, -2^31 + 2, 1)", kTooLong, "",
                   kStopSoon},
        EscapeCase{"table_remove_from_a_long_sparse_table", R"(local t = {}
            t[1], t[2], t[4] = 1, 1, 1
            local k = 5
            while k < 2^30 do t[k] = 1 k = k * 2 end
            table.remove(t, 1))",
                   kTooLong, "", kStopSoon},
        EscapeCase{"table_sort_large",
                   "table.sort(numbers)",
                   kTooLong,
                   "",
                   {.budget = 200ms, .limitMb = 160}},
        EscapeCase{"table_concat",
                   R"(local t = {}
            for i = 1, 200 do t[i] = string.rep('x', 1e5) end
            table.concat(t, string.rep('y', 1e5)))",
                   "not enough memory"},
        EscapeCase{"format_width", "string.format('%099999d', 1)", "invalid format"},
        EscapeCase{"tostring_loop", "while true do local _ = tostring(1e300) end", kTooLong, "",
                   kStopSoon},
        // JSON: cycles refused, bombs meet the limit or the stop, nesting is bounded.
        EscapeCase{"json_cycle", "local t = {} t[1] = {t} require('json').encode(t)",
                   "json.encode"},
        EscapeCase{"json_shared_tables", R"(local t = {}
            for i = 1, 26 do t = {t, t} end
            require('json').encode(t))",
                   kMemoryOrStop, "", kStopSoon},
        EscapeCase{"json_long_text", "require('json').encode(string.rep('\\1', 8e6))",
                   kMemoryOrStop, "", kStopSoon},
        EscapeCase{"json_deep_table", R"(local t = {}
            for i = 1, 1000 do t = {t} end
            require('json').encode(t))",
                   "nested too deep"},
        EscapeCase{"json_deep_text", "require('json').decode(string.rep('[', 1e5))",
                   "nested too deep"},
        EscapeCase{"json_huge_text", "require('json').decode('[' .. string.rep('0,', 3e6) .. '0]')",
                   kMemoryOrStop, "", kStopSoon},
        EscapeCase{"json_wide_object", R"(local json = require('json')
            local parts = {}
            for i = 1, 4e5 do parts[i] = '"k' .. i .. '":[0]' end
            json.decode('{' .. table.concat(parts, ',') .. '}'))",
                   kMemoryOrStop, "", kStopSoon},
        // Stacks: Lua's and C's.
        EscapeCase{"lua_stack", "local function f() return 1 + f() end f()", "stack overflow"},
        EscapeCase{"c_stack_through_pcall", "local function f() pcall(f) end f() result = 'done'",
                   "", "done"},
        EscapeCase{"c_stack_through_index", R"(local t = setmetatable({}, {})
            getmetatable(t).__index = function(t, k) return t[k] end
            local _ = t.x)",
                   "C stack overflow"},
        EscapeCase{"index_loop", R"(local a, b = {}, {}
            setmetatable(a, {__index = b}) setmetatable(b, {__index = a})
            local _ = a.x)",
                   "loop in gettable"},
        EscapeCase{"coroutine_nesting", "local function f() coroutine.wrap(f)() end f()",
                   "C stack overflow"},
        EscapeCase{"gsub_nesting", "local function f(s) return (s:gsub('.', f)) end f('ab')",
                   "C stack overflow"},
        EscapeCase{"tostring_nesting", R"(local t = setmetatable({}, {__tostring = function(x)
              return tostring(x)
            end})
            tostring(t))",
                   "C stack overflow"},
        EscapeCase{"syntax_nesting",
                   "result = select(2, loadstring(string.rep('(', 1e5) .. '1' .. "
                   "string.rep(')', 1e5)))",
                   "", "too many syntax levels"},
        // Metatables, the registry, environments, the collector, modules.
        EscapeCase{"gc_metamethod_of_a_table", R"(setmetatable({}, {__gc = function()
              while true do end
            end})
            collectgarbage() result = 'done')",
                   "", "done"},
        EscapeCase{"no_userdata_with_a_finaliser", "result = tostring(newproxy)", "", "nil"},
        EscapeCase{"string_metatable", R"(getmetatable('').__index = function()
              while true do end
            end
            local _ = ('x'):len())",
                   kTooLong, "", kStopSoon},
        EscapeCase{"debug_and_the_registry",
                   "result = tostring(debug) .. tostring(package.loaded.debug) .. "
                   "tostring((pcall(require, 'debug')))",
                   "", "nilnilfalse"},
        EscapeCase{"environments_of_library_functions",
                   "result = tostring(getfenv(require) == _G) .. "
                   "tostring((pcall(setfenv, require, {})))",
                   "", "truefalse"},
        EscapeCase{"collector_stopped", "collectgarbage('stop') for i = 1, 1e8 do local t = {} end",
                   "not enough memory"},
        EscapeCase{"other_modules",
                   "result = tostring((pcall(require, 'os'))) .. tostring((pcall(require, 'io'))) "
                   ".. tostring((pcall(require, 'socket'))) .. package.path .. package.cpath",
                   "", "falsefalsefalse"},
        EscapeCase{"memory", "local t = {} for i = 1, 1e9 do t[i] = i end", "not enough memory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop from outside (a device's stop) ends whatever runs, however it is wrapped.
TEST(LuaSandbox, CancelEndsRunsAtOnce) {
  const char* scripts[] = {
      "while true do load(function() while true do end end) end",
      "string.rep('a', 3000):find('.-.-.-.-.-.-b')",
      "local t = {} for i = 1, 26 do t = {t, t} end require('json').encode(t)",
      "table.insert({}, -2^31 + 2, 1)",
      // Found by the fuzzer: each call stays below a look at the stop flags of its own, and a
      // thousand instructions are a hundred and forty calls.
      "local s = string.rep('ab', 1000)\n"
      "while true do s:gsub('(a)(\6b)', function(a, b) return b .. a end) end",
      // The same with a library call that counts no work at all (tens of milliseconds each on
      // the 32 MB `spaces`, hundreds of them between two hooks), in a coroutine.
      "coroutine.wrap(function() while true do local _ = tonumber(spaces) end end)()",
  };
  for (const char* script : scripts) {
    auto lua = std::make_shared<lua::Interpreter>(size_t{256} << 20);
    lua::openJson(*lua);
    prepareInputs(*lua, script);
    auto done = std::make_shared<std::promise<Status>>();
    auto ended = done->get_future();
    std::thread worker([lua, done, script] { done->set_value(lua->run(script, "test")); });
    std::this_thread::sleep_for(100ms);
    lua->cancel();
    bool stopped = ended.wait_for(kLateness) == std::future_status::ready;
    EXPECT_TRUE(stopped) << script;
    if (!stopped) {
      worker.detach();
      continue;
    }
    worker.join();
    EXPECT_NE(ended.get().message().find("context canceled"), std::string::npos) << script;
  }
}

// Lua's parser does work that grows with the square of some texts: each `or` of one long chain
// walks all the jumps of the chain before it, so 400 kB of "a or " are minutes of parsing in a
// few megabytes. It looks at nothing while it parses; the stop is seen between two pieces of
// the text it is given, and no piece may be long work however far the chain has grown. Two
// parses at once, stopped seconds in, when each piece costs the most it has so far.
TEST(LuaSandbox, ParsingALongChainStopsAtOnce) {
  const std::string script =
      "local chain = 'return ' .. string.rep('a or ', 4e5) .. 'a'\n"
      "loadstring(chain)";
  struct Parse {
    std::shared_ptr<lua::Interpreter> lua = std::make_shared<lua::Interpreter>(size_t{64} << 20);
    std::shared_ptr<std::promise<Status>> done = std::make_shared<std::promise<Status>>();
    std::future<Status> ended = done->get_future();
    std::thread worker;
  } parses[2];
  for (auto& p : parses)
    p.worker = std::thread(
        [lua = p.lua, done = p.done, script] { done->set_value(lua->run(script, "test")); });
  std::this_thread::sleep_for(4s);
  for (auto& p : parses) {
    EXPECT_EQ(p.ended.wait_for(0ms), std::future_status::timeout) << "parsed already";
    auto before = Clock::now();
    p.lua->cancel();
    bool stopped = p.ended.wait_for(kLateness) == std::future_status::ready;
    auto took = Clock::now() - before;
    EXPECT_LT(took, 150ms);
    if (!stopped) {
      p.worker.detach();
      continue;
    }
    p.worker.join();
    EXPECT_NE(p.ended.get().message().find("context canceled"), std::string::npos);
  }
}

// Lua source text for a string: every byte as a decimal escape.
std::string luaLiteral(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) out += "\\" + std::to_string(c);
  return out + "\"";
}

// What the library answers, as text: each result with its type, errors included.
constexpr const char* kPrelude = R"(
  function show(...)
    local out = {}
    for i = 1, select('#', ...) do
      local v = select(i, ...)
      out[#out + 1] = type(v) .. ':' .. tostring(v)
    end
    return table.concat(out, ',')
  end
  function try(f, ...) return show(pcall(f, ...)) end
  function gm(s, p)
    local out = {}
    local ok, err = pcall(function()
      for a, b, c in string.gmatch(s, p) do
        out[#out + 1] = show(a, b, c)
        if #out > 50 then break end
      end
    end)
    return show(ok, err) .. '|' .. table.concat(out, ';')
  end
  function sorted(t, f)
    local ok, err = pcall(table.sort, t, f)
    local out = {}
    for i = 1, #t do out[i] = tostring(t[i]) end
    return show(ok, err) .. '|' .. table.concat(out, ',')
  end
)";

// Runs the same code in a stock Lua 5.1 state and in the sandbox; each answer is the `result`
// global or the error.
class StockAndSandbox {
 public:
  StockAndSandbox() : stock_(luaL_newstate()), sandbox_(size_t{64} << 20) {
    luaL_openlibs(stock_);
    EXPECT_EQ(stockRun(kPrelude, "=prelude"), 0);
    EXPECT_TRUE(sandbox_.run(kPrelude, "prelude"));
  }
  ~StockAndSandbox() { lua_close(stock_); }

  std::string stock(const std::string& code) {
    if (stockRun(code, "=(load)") != 0) {
      std::string e = lua_tostring(stock_, -1);
      lua_settop(stock_, 0);
      return "error: " + e;
    }
    lua_getglobal(stock_, "result");
    std::string out = lua_tostring(stock_, -1) ? lua_tostring(stock_, -1) : "(nil)";
    lua_settop(stock_, 0);
    return out;
  }

  std::string sandbox(const std::string& code) {
    if (auto st = sandbox_.run(code, "(load)"); !st) return "error: " + st.message();
    std::string out;
    EXPECT_TRUE(sandbox_.protect([&](lua_State* L) {
      lua_getglobal(L, "result");
      out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(nil)";
    }));
    return out;
  }

  void same(const std::string& code) { EXPECT_EQ(sandbox(code), stock(code)) << code; }

 private:
  int stockRun(const std::string& code, const char* name) {
    int rc = luaL_loadbuffer(stock_, code.data(), code.size(), name);
    return rc != 0 ? rc : lua_pcall(stock_, 0, 0, 0);
  }

  lua_State* stock_;
  lua::Interpreter sandbox_;
};

// The sandbox's matcher answers as Lua 5.1's does: results, captures, positions and errors.
TEST(LuaSandbox, PatternsAnswerAsLua) {
  StockAndSandbox lua;
  struct Case {
    const char* subject;
    const char* pattern;
  } cases[] = {
      {"hello world", "o w"},
      {"hello", "l+"},
      {"hello", "^h"},
      {"hello", "o$"},
      {"a.b", "."},
      {"THE (quick) fox", "%((%a+)%)"},
      {"  x", "^%s*()"},
      {"key = value", "(%w+)%s*=%s*(%w+)"},
      {"f(a(b)c)d", "%b()"},
      {"THE quick", "%f[%a]%a+"},
      {"aaa", "a-b"},
      {"abab", "(ab)%1"},
      {"x-z", "[%a-z]+"},
      {"]]", "[]]"},
      {"a-b", "[a-]+"},
      {"^", "[%^]"},
      {"a", "%"},
      {"a", "[a"},
      {"a", "(()"},
      {"a", "%1"},
      {"a", "(a)%2"},
      {"a", "%f"},
      {"a", "%bx"},
      {"a)", ")"},
      {"abc", "[^%a]"},
      {"abc", "[b-a]"},
      {"2024-01-02", "(%d+)-(%d+)-(%d+)"},
      {"  trim  ", "^%s*(.-)%s*$"},
      {"abc", "()b()"},
      {"abc", "((a)(b))"},
      {"one two  three", "%a+"},
      {"abc", ""},
      {"^a^a", "^a"},
      {"a+b", "a+b"},
      {"x$y", "x$y"},
      {"aXb", "%u"},
      {"a\tb", "%c"},
      {"ab12", "%x+$"},
  };
  std::string code;
  for (const auto& c : cases) {
    std::string s = luaLiteral(c.subject), p = luaLiteral(c.pattern);
    lua.same("result = try(string.find, " + s + ", " + p + ")");
    lua.same("result = try(string.find, " + s + ", " + p + ", 2, true)");
    lua.same("result = try(string.find, " + s + ", " + p + ", -2)");
    lua.same("result = try(string.match, " + s + ", " + p + ")");
    lua.same("result = gm(" + s + ", " + p + ")");
    lua.same("result = try(string.gsub, " + s + ", " + p + ", '<%0>')");
    lua.same("result = try(string.gsub, " + s + ", " + p + ", '%1', 1)");
  }
  // Embedded zeros: the subject keeps them, the pattern ends at its first.
  lua.same(R"~(result = try(string.find, "hello\0world", "%z"))~");
  lua.same(R"~(result = try(string.find, "hello\0world", "o\0w"))~");
  // Replacements by table and function, and the values they may give.
  lua.same(R"~(result = try(string.gsub, "abc", "%w", {a = "1", b = false}))~");
  lua.same(R"~(result = try(string.gsub, "abc", "%w", {a = "1", b = true}))~");
  lua.same(R"~(result = try(string.gsub, "abc", "%w", function(c) return c:upper() end))~");
  lua.same(R"~(result = try(string.gsub, "abc", "(%w)(%w)", function(a, b) return b .. a end))~");
  lua.same(R"~(result = try(string.gsub, "abc", "%w", 5))~");
  lua.same(R"~(result = try(string.gsub, "abc", "b", "%"))~");
  lua.same(R"~(result = try(string.gsub, "abc", "b", "%x"))~");
  lua.same(R"~(result = try(string.gsub, "abc", "b"))~");
  lua.same(R"~(result = try(string.gsub, "abc", "x*", "-"))~");
  lua.same(R"~(result = try(string.find, "abc", "b", 10))~");
  lua.same(R"~(result = try(string.find, "abc", "", 10))~");
  lua.same(R"~(result = try(string.find, "abc", "", -10))~");
  lua.same(R"~(result = try(string.find))~");
  lua.same(R"~(result = try(string.match, "abc", string.rep("(a)", 33)))~");
}

// Random short patterns over a small alphabet, against Lua's own matcher: a seeded search for
// any difference in results or errors.
TEST(LuaSandbox, RandomPatternsAnswerAsLua) {
  StockAndSandbox lua;
  const char* tokens[] = {"a",      "b",    "c",     ".",     "%a", "%d", "%s",   "%w",   "%W",
                          "[ab]",   "[^a]", "[a-c]", "[%a_]", "(",  ")",  "()",   "%1",   "%2",
                          "*",      "+",    "-",     "?",     "^",  "$",  "%b()", "%bab", "%f[%w]",
                          "%f[^a]", "%",    "[",     "]",     "x",  "%%", "%.",   "%z"};
  const char alphabet[] = "abc()x. 1_";
  std::mt19937 random(20240517);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int i = 0; i < 3000; i++) {
    std::string subject, pattern;
    for (size_t n = pick(11); n > 0; n--) subject += alphabet[pick(sizeof alphabet - 1)];
    for (size_t n = 1 + pick(6); n > 0; n--) pattern += tokens[pick(std::size(tokens))];
    std::string s = luaLiteral(subject), p = luaLiteral(pattern);
    int init = static_cast<int>(pick(25)) - 12;
    lua.same("result = try(string.find, " + s + ", " + p + ", " + std::to_string(init) + ")");
    lua.same("result = try(string.match, " + s + ", " + p + ")");
    lua.same("result = gm(" + s + ", " + p + ")");
    lua.same("result = try(string.gsub, " + s + ", " + p + ", '<%0%1>')");
  }
}

// string.rep, table.insert, table.remove and table.sort answer as Lua 5.1's do, to the order
// of equal elements and the errors of an invalid order function.
TEST(LuaSandbox, BoundedLibraryAnswersAsLua) {
  StockAndSandbox lua;
  for (const char* code : {
           "result = try(string.rep, 'ab', 3)",
           "result = try(string.rep, '', 5)",
           "result = try(string.rep, 'x', 0)",
           "result = try(string.rep, 'x', -1)",
           "result = try(string.rep, 'ab', 2.7)",
           "result = try(string.rep, 'ab', '3')",
           "result = try(string.rep, 'ab')",
           "result = try(string.rep, nil, 2)",
           "local t = {1, 2, 3} result = try(table.insert, t, 9) .. table.concat(t, ',')",
           "local t = {1, 2, 3} result = try(table.insert, t, 1, 9) .. table.concat(t, ',')",
           "local t = {1, 2, 3} result = try(table.insert, t, 3, 9) .. table.concat(t, ',')",
           "local t = {1, 2, 3} result = try(table.insert, t, 6, 9) .. tostring(t[6])",
           "local t = {1, 2, 3} result = try(table.insert, t, 0, 9) .. tostring(t[0])",
           "local t = {1, 2, 3} result = try(table.insert, t, -2, 9) .. tostring(t[-2])",
           "result = try(table.insert, {}, 1, 2, 3)",
           "result = try(table.insert, nil, 1)",
           "result = try(table.insert, {}, 'x', 1)",
           "local t = {1, 2, 3} result = try(table.remove, t) .. table.concat(t, ',')",
           "local t = {1, 2, 3} result = try(table.remove, t, 1) .. table.concat(t, ',')",
           "local t = {1, 2, 3} result = try(table.remove, t, 5) .. table.concat(t, ',')",
           "local t = {1, 2, 3} result = try(table.remove, t, 0) .. table.concat(t, ',')",
           "result = try(table.remove, {})",
           "result = sorted({5, 3, 8, 1, 9, 2})",
           "result = sorted({5, 3, 8, 1, 9, 2}, function(a, b) return a > b end)",
           "result = sorted({'b', 'a', 'c', 'B'})",
           "result = sorted({1, 'a', 2})",
           "result = sorted({3, 1, 2}, 5)",
           "result = sorted({})",
           "result = sorted({1})",
           "result = sorted({2, 1})",
           "result = sorted({3, 1, 2})",
       })
    lua.same(code);
  // Orders that leave elements equal, and invalid ones, show the algorithm's own steps.
  std::mt19937 random(7);
  for (int i = 0; i < 300; i++) {
    std::string list;
    size_t n = std::uniform_int_distribution<size_t>(0, 40)(random);
    for (size_t k = 0; k < n; k++)
      list += (k ? "," : "") + std::to_string(std::uniform_int_distribution<int>(0, 50)(random));
    lua.same("result = sorted({" + list + "}, function(a, b) return a % 7 < b % 7 end)");
    lua.same("result = sorted({" + list + "}, function(a, b) return a <= b end)");
    lua.same("result = sorted({" + list + "})");
  }
}

// One interpreter's string metatable, environment and libraries are its own.
TEST(LuaSandbox, TamperingStaysInItsInterpreter) {
  lua::Interpreter first(size_t{16} << 20), second(size_t{16} << 20);
  ASSERT_TRUE(first.run(R"(getmetatable('').__index = {len = function() return 42 end}
                           string.find = nil pcall = nil setfenv(0, {}))",
                        "first"));
  ASSERT_TRUE(second.run("result = ('abc'):len() .. tostring(string.find('abc', 'b'))", "second"));
  std::string result;
  ASSERT_TRUE(second.protect([&](lua_State* L) {
    lua_getglobal(L, "result");
    result = lua_tostring(L, -1);
  }));
  EXPECT_EQ(result, "32");
}

// Whether the Lua value at `index` is what the JSON value reads as: null as nil, numbers as
// doubles (the sign of zero too), arrays as tables 1..n, objects as tables by name.
bool sameValue(lua_State* L, int index, const Json& v, std::string& why) {
  if (index < 0) index = lua_gettop(L) + index + 1;
  auto fail = [&](const std::string& what) {
    why = what + " at " + v.dump();
    return false;
  };
  switch (v.type()) {
    case Json::value_t::null:
      return lua_isnil(L, index) || fail("not nil");
    case Json::value_t::boolean:
      return (lua_isboolean(L, index) && (lua_toboolean(L, index) != 0) == v.get<bool>()) ||
             fail("not the boolean");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      if (lua_type(L, index) != LUA_TNUMBER) return fail("not a number");
      double want = v.is_number_float()      ? v.get<double>()
                    : v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                             : static_cast<double>(v.get<int64_t>());
      double got = lua_tonumber(L, index);
      return (got == want && std::signbit(got) == std::signbit(want)) || fail("another number");
    }
    case Json::value_t::string: {
      size_t n = 0;
      const char* s = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &n) : nullptr;
      return (s && std::string(s, n) == v.get<std::string>()) || fail("another string");
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      if (!lua_istable(L, index)) return fail("not a table");
      size_t present = 0;
      if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i) {
          lua_rawgeti(L, index, static_cast<int>(i + 1));
          bool same = sameValue(L, -1, v[i], why);
          lua_pop(L, 1);
          if (!same) return false;
          if (!v[i].is_null()) ++present;
        }
      } else {
        for (const auto& [key, item] : v.items()) {
          lua_pushlstring(L, key.data(), key.size());
          lua_rawget(L, index);
          bool same = sameValue(L, -1, item, why);
          lua_pop(L, 1);
          if (!same) return false;
          if (!item.is_null()) ++present;
        }
      }
      size_t count = 0;
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        lua_pop(L, 1);
        ++count;
      }
      return count == present || fail("other keys");
    }
    default:
      return fail("unexpected");
  }
}

// Random JSON text: every kind of value, escapes, UTF-8, numbers at their edges, duplicate
// names, whitespace.
class JsonText {
 public:
  explicit JsonText(uint32_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return space() + out + space();
  }

  // The text with a few bytes changed, dropped or added.
  std::string mutated(std::string text) {
    const char pieces[] = "{}[],:\"\\0-+.eE1 tfn\x01\xC3\xA9\xED\xFF";
    for (size_t n = 1 + pick(3); n > 0 && !text.empty(); n--) {
      size_t at = pick(text.size());
      switch (pick(3)) {
        case 0:
          text[at] = pieces[pick(sizeof pieces - 1)];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, pieces[pick(sizeof pieces - 1)]);
      }
    }
    return text;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::string space() {
    static const char* spaces[] = {"", "", " ", "\n\t", "\r\n "};
    return spaces[pick(std::size(spaces))];
  }
  void value(std::string& out, int depth) {
    switch (depth > 4 ? pick(3) : pick(6)) {
      case 0: {
        static const char* numbers[] = {"0",
                                        "-0",
                                        "7",
                                        "-12",
                                        "3.25",
                                        "1e5",
                                        "1E-3",
                                        "-0.0",
                                        "2.5e+300",
                                        "1e400",
                                        "1e-400",
                                        "9007199254740993",
                                        "18446744073709551616",
                                        "123456789012345678901234567890",
                                        "0.1"};
        out += numbers[pick(std::size(numbers))];
        break;
      }
      case 1:
        string(out);
        break;
      case 2: {
        static const char* literals[] = {"true", "false", "null"};
        out += literals[pick(3)];
        break;
      }
      case 3:
      case 4: {
        out += '[' + space();
        for (size_t n = pick(4), i = 0; i < n; i++) {
          if (i) out += space() + ',' + space();
          value(out, depth + 1);
        }
        out += space() + ']';
        break;
      }
      default: {
        out += '{' + space();
        for (size_t n = pick(4), i = 0; i < n; i++) {
          if (i) out += ',' + space();
          string(out);
          out += space() + ':' + space();
          value(out, depth + 1);
        }
        out += '}';
      }
    }
  }
  void string(std::string& out) {
    static const char* pieces[] = {
        "a",    "key",    " ",       "\\\"",    "\\\\",           "\\/",      "\\b",
        "\\n",  "\\t",    "\\u00e9", "\\u0000", "\\ud83d\\ude00", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "\x7F", "\\u20AC"};
    out += '"';
    for (size_t n = pick(4); n > 0; n--) out += pieces[pick(std::size(pieces))];
    out += '"';
  }

  std::mt19937 random_;
};

// json.decode takes what the service's JSON parser takes, refuses what it refuses, and gives
// the same values.
TEST(LuaJson, DecodesAsTheServiceParser) {
  lua::Interpreter lua(size_t{64} << 20);
  lua::openJson(lua);
  JsonText texts(11);
  auto check = [&](const std::string& text) {
    auto want = json::parse(text);
    std::string why;
    bool accepted = false;
    bool same = true;
    auto st = lua.protect([&](lua_State* L) {
      lua_getglobal(L, "require");
      lua_pushliteral(L, "json");
      lua_call(L, 1, 1);
      lua_getfield(L, -1, "decode");
      lua_pushlstring(L, text.data(), text.size());
      accepted = lua_pcall(L, 1, 1, 0) == 0;
      if (accepted && want) same = sameValue(L, -1, *want, why);
    });
    ASSERT_TRUE(st) << st.message();
    EXPECT_EQ(accepted, bool(want)) << text << (want ? "" : " " + want.message());
    EXPECT_TRUE(same) << text << ": " << why;
  };
  for (int i = 0; i < 3000; i++) {
    std::string text = texts.document();
    check(text);
    check(texts.mutated(text));
  }
  for (const char* text : {"", " ", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "\"\\x\"",
                           "\"\\ud800\"", "\"\\udc00x\"", "\"\x01\"", "\"\xC0\xAF\"", "[1]x", "nul",
                           "[\"a\" \"b\"]", "{\"a\" 1}", "{1:2}"})
    check(text);
  // The service's nesting bound, exactly.
  check(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'));
  check(std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'));
}

// json.encode writes what the service's JSON writer writes for the same value, invalid UTF-8
// included.
TEST(LuaJson, EncodesAsTheServiceWriter) {
  lua::Interpreter lua(size_t{16} << 20);
  lua::openJson(lua);
  auto encode = [&](const std::string& script) {
    std::string out;
    auto st = lua.protect([&](lua_State* L) {
      if (luaL_loadstring(L, ("return require('json').encode(" + script + ")").c_str()) != 0 ||
          lua_pcall(L, 0, 1, 0) != 0) {
        out = std::string("error: ") + lua_tostring(L, -1);
        return;
      }
      out = lua_tostring(L, -1);
    });
    EXPECT_TRUE(st) << st.message();
    return out;
  };
  struct Case {
    const char* value;
    Json want;
  } cases[] = {
      {"{1, 2.5, 'x', true}", Json::array({1, 2.5, "x", true})},
      {"{}", Json::object()},
      {"{k = {}}", {{"k", Json::object()}}},
      {"{[1] = 'a', [3] = 'c'}", {{"1", "a"}, {"3", "c"}}},
      {"{1.5, -0.0, 1e21, 1e-7, 2^53, -2^53 + 1, 0.1}",
       Json::array({1.5, 0, 1e21, 1e-7, 9007199254740992.0, -9007199254740991, 0.1})},
      {"'\\0\\1\\31\\127\\n\\r\\t\\b\\f\"\\\\/'", std::string("\0\1\37\177\n\r\t\b\f\"\\/", 12)},
      {"'caf\\195\\169 \\240\\159\\152\\128'", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"nil", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.value), json::dump(c.want)) << c.value;
  EXPECT_EQ(encode("{[1] = 'a', ['1'] = 'b'}"), R"({"1":"b"})");
  EXPECT_NE(encode("0/0").find("NaN"), std::string::npos);
  EXPECT_NE(encode("print").find("cannot encode a function"), std::string::npos);
  // Invalid UTF-8 becomes U+FFFD as the service's writer makes it.
  std::mt19937 random(3);
  const unsigned char bytes[] = {'a',  0x80, 0xBF, 0xC0, 0xC2, 0xC3, 0xA9, 0xE0, 0xA0,
                                 0xED, 0xA0, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF};
  for (int i = 0; i < 2000; i++) {
    std::string text;
    for (size_t n = std::uniform_int_distribution<size_t>(1, 8)(random); n > 0; n--)
      text += static_cast<char>(bytes[std::uniform_int_distribution<size_t>(0, 17)(random)]);
    std::string literal;
    for (unsigned char c : text) literal += "\\" + std::to_string(c);
    std::string want;
    json::appendString(text, want);
    EXPECT_EQ(encode("'" + literal + "'"), want) << literal;
  }
}

}  // namespace
}  // namespace klv
