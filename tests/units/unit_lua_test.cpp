// The Lua unit: the qk and json modules, the sandbox, errors at every stage, subscriptions fed
// through the provider bus, and runs that always stop.
#include "units/unit_lua/unit_lua.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "bus/subscriber.hpp"
#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "support/exposition.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture that builds one unit_lua equipment per test. options_ is assigned before the runtime is
// created, so the registry's factory reads this test's options when the equipment asks for its
// algorithm.
class LuaUnit : public ::testing::Test {
 protected:
  // The unit is stopped and destroyed while the runtime and owner it was built on still exist;
  // destroy() does nothing if the test already called it.
  ~LuaUnit() override { destroy(); }

  // The script text becomes the hidden "script" variable and memoryMb becomes the runtime's Lua
  // memory limit. Calling make again replaces the runtime and owner, so a loop must call destroy()
  // between calls.
  void make(const std::string& script, unitLua::UnitLua::Options options = {},
            uint64_t memoryMb = 64) {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.config.LuaMemoryLimit = memoryMb;
    o.registry = &registry_;
    options_ = options;
    rt_ = std::make_unique<test::TestRuntime>(o);
    owner_ = std::make_unique<test::FakeOwner>(rt_->get(), (dir_ / "dev.globalid").string());
    // The env case expects room to reach the script's env while script and flag read nil. The
    // parameter "t" with shift 0 and coeff 10 turns the raw text "21.7" into 217 in
    // ParametersReadAndSet. Index 7 is the label the metrics test filters on.
    Json doc = {
        {"code", "macro"},
        {"algorithm", "unit_lua"},
        {"index", 7},
        {"parameters", Json::array({{{"name", "t"},
                                     {"channel", 0},
                                     {"enable", true},
                                     {"transform", {{"shift", 0}, {"coeff", 10}}}}})},
        {"variables",
         {{"script", {{"name", "script"}, {"type", "string"}, {"value", script}, {"hide", true}}},
          {"room", {{"name", "room"}, {"type", "string"}, {"value", "hall"}}},
          {"flag", {{"name", "flag"}, {"type", "boolean"}, {"value", true}}}}}};
    unit_ = std::make_shared<equipment::Equipment>();
    // An ASSERT inside a void helper returns from make only, and the calling test goes on with
    // unit_ left set.
    ASSERT_TRUE(unit_->Decode(doc, rt_->get().log));
    unit_->Init(*owner_);
    owner_->add(unit_);
    unit_->Start();
  }
  // The reset drops the fixture's reference only after Stop and Destroy, so a second call, such as
  // the destructor's, returns at the null check.
  void destroy() {
    if (!unit_) return;
    unit_->Stop();
    unit_->Destroy();
    unit_.reset();
  }
  bool logged(LogLevel level, const std::string& message) {
    return rt_->logs().contains(level, message);
  }
  // The `error` field of the first record with this message.
  std::string errorOf(const std::string& message) {
    for (const auto& r : rt_->logs().find(message))
      if (const auto* e = r.field("error")) return *e;
    // A failing find() on this fallback text then shows it in the failure message, instead of the
    // test reading a missing record.
    return "(not logged)";
  }
  // A value of provider 7 of this device at a register address.
  void provide(const std::string& register_, const std::string& value) {
    // Index 3, the attribute "1" and the register name are the values the scripts pass first to
    // qk.subscribe(3, "1", register, nil, nil, nil, ...). The tests rely on a subscription with
    // these values receiving the message.
    source::Record r;
    r.type = source::kProvider;
    r.index = 3;
    r.setAttributes({"1", register_, std::nullopt, std::nullopt, std::nullopt});
    rt_->get().bus.Put(bus::Message{"dev", 3, source::HashOf(r), value, 1, nullptr});
  }

  test::TempDir dir_;
  unitLua::UnitLua::Options options_;
  // The factory lambda captures this and reads options_ at each creation, not when the registry is
  // built.
  manager::Registry registry_{{{"unit_lua", "lua", false, [this](model::Runtime& rt) {
                                  return std::make_unique<unitLua::UnitLua>(rt, options_);
                                }}}};
  std::unique_ptr<test::TestRuntime> rt_;
  std::unique_ptr<test::FakeOwner> owner_;
  std::shared_ptr<equipment::Equipment> unit_;
};

// One table row: the name labels the generated test and its failures, and the run must log message
// at the given level.
struct ScriptCase {
  const char* name;
  const char* script;
  LogLevel level;
  const char* message;
  // A text the record's `error` field holds (empty: the message alone is checked).
  const char* error = "";
};

class LuaScripts : public LuaUnit, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(LuaScripts, LogWhatTheyShould) {
  const auto& c = GetParam();
  // The runaway rows expect "script ran too long", which comes within this 300 ms start budget.
  make(c.script, {.startBudget = 300ms});
  EXPECT_TRUE(logged(c.level, c.message)) << c.name;
  // The default empty error makes *c.error the terminating zero, so only the message is checked.
  if (*c.error) {
    // errorOf is streamed again, so a failure prints the error text that was actually logged.
    EXPECT_NE(errorOf(c.message).find(c.error), std::string::npos) << errorOf(c.message);
  }
}

// In the sandbox row, an empty list after "reachable: " means nothing forbidden was found. The
// "top-level error still starts" row shows start() still runs after the chunk raises. The sleep
// rows feed -2^62, minus infinity and NaN, and expect "awake".
INSTANTIATE_TEST_SUITE_P(
    Table, LuaScripts,
    ::testing::Values(
        ScriptCase{"env", R"(local qk = require("qk")
            qk.info(env.sendingPeriod .. " " .. env.room .. " " .. tostring(env.script) ..
                    " " .. tostring(env.flag)))",
                   LogLevel::info, "5 hall nil nil"},
        ScriptCase{"levels", R"(local qk = require "qk" qk.warn("w") qk.error("e"))",
                   LogLevel::error, "e"},
        ScriptCase{"json", R"(local qk, json = require "qk", require "json"
            local t = json.decode('{"a":[1,2,{"b":"c"}],"n":null}')
            qk.info(t.a[3].b .. " " .. json.encode({1, 2.5, "x", true}) .. " " ..
                    json.encode({k = {}})))",
                   LogLevel::info, R"(c [1,2.5,"x",true] {"k":{}})"},
        ScriptCase{"json errors", R"(local qk, json = require "qk", require "json"
            local t = {} t.self = t
            local a = pcall(json.encode, t) local b = pcall(json.decode, "{x")
            local c = pcall(json.encode, print)
            qk.info(tostring(a) .. tostring(b) .. tostring(c)))",
                   LogLevel::info, "falsefalsefalse"},
        ScriptCase{"sandbox", R"(local qk = require "qk"
            local found = {}
            for _, name in ipairs({"os", "io", "debug", "dofile", "loadfile", "newproxy"}) do
              if _G[name] ~= nil then found[#found + 1] = name end
            end
            if package.loadlib then found[#found + 1] = "loadlib" end
            for _, name in ipairs({"os", "io", "debug", "socket", "lfs"}) do
              if pcall(require, name) then found[#found + 1] = "require " .. name end
            end
            qk.info("reachable: " .. table.concat(found, ",")))",
                   LogLevel::info, "reachable: "},
        ScriptCase{"top-level error still starts",
                   R"(function start() require("qk").info("started") end error("boom"))",
                   LogLevel::info, "started"},
        ScriptCase{"top-level error", R"(error("boom"))", LogLevel::error, "run script error",
                   "boom"},
        ScriptCase{"syntax", "x = = 1", LogLevel::error, "run script error", "unexpected"},
        ScriptCase{"start fails", R"(function start() error("bad start") end)", LogLevel::error,
                   "Ошибка вызова функции start", "bad start"},
        ScriptCase{"wrong argument", R"(require("qk").get_param_value(1))", LogLevel::error,
                   "run script error", "bad argument #2"},
        ScriptCase{"few to subscribe", R"(require("qk").subscribe(3, "1", "holding"))",
                   LogLevel::error, "run script error", "требуется не менее 7 параметров"},
        ScriptCase{"few to unsubscribe", R"(require("qk").unsubscribe(3))", LogLevel::error,
                   "run script error", "требуется не менее 6 параметров"},
        ScriptCase{"runaway top level", "while true do end", LogLevel::error, "run script error",
                   "script ran too long"},
        ScriptCase{"runaway inside pcall",
                   "while true do pcall(function() while true do end end) end", LogLevel::error,
                   "run script error", "script ran too long"},
        ScriptCase{"runaway inside a load reader",
                   "while true do load(function() while true do end end) end", LogLevel::error,
                   "run script error", "script ran too long"},
        ScriptCase{"bytecode", R"(loadstring(string.dump(function() end))())", LogLevel::error,
                   "run script error", "attempt to call field 'dump'"},
        ScriptCase{"runaway in a coroutine",
                   R"(while true do
                        coroutine.resume(coroutine.create(function() while true do end end))
                      end)",
                   LogLevel::error, "run script error", "script ran too long"},
        ScriptCase{"sleep past the budget", R"(require("qk").sleep(60))", LogLevel::error,
                   "run script error", "script ran too long"},
        // Durations a script computes may be anything: far below zero they are no sleep at all.
        ScriptCase{"sleep far into the past", R"(local qk = require "qk"
            qk.sleep(-2^62) qk.sleep(-1/0) qk.sleep(0/0) qk.sleep_ms(-2^62) qk.sleep_ms(-1/0)
            qk.info("awake"))",
                   LogLevel::info, "awake"}),
    [](const auto& info) {
      // Each character that is not alphanumeric becomes '_', so "top-level error" names the test
      // top_level_error. The cast to unsigned char keeps isalnum defined for bytes above 127, such
      // as those of non-ASCII text.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(LuaUnit, MemoryHasALimitAndTheServiceGoesOn) {
  // A 4 MB limit with default options: the table grows by strings of over a thousand bytes until
  // allocation fails.
  make(R"(local t = {}
          for i = 1, 1e9 do t[i] = string.rep("x", 1000) .. i end)",
       {}, 4);
  EXPECT_NE(errorOf("run script error").find("not enough memory"), std::string::npos);
  // The same interpreter runs again once the garbage is gone.
  unit_->Stop();
  // The replacement keeps the name, type and hide flag of the document's script variable. It runs
  // collectgarbage before logging, so the memory left by the failed run is freed before it logs.
  unit_->SetVariables({{.name = "script",
                        .type = "string",
                        .value = R"(collectgarbage() t = nil collectgarbage()
                                    require("qk").info("alive"))",
                        .hide = true}});
  unit_->Start();
  EXPECT_TRUE(logged(LogLevel::info, "alive"));
}

// A scrape sees what the interpreter holds and how long the script ran, and nothing of the unit
// once it is destroyed.
TEST_F(LuaUnit, MetricsShowMemoryAndRunTimeUntilDestroy) {
  // The 4 MiB global stays reachable after the run, and the 50 ms sleep counts toward run time.
  // The checks below allow 40 ms as a margin under the sleep.
  make(R"(big = string.rep("x", 4 * 1024 * 1024)
          require("qk").sleep_ms(50)
          require("qk").info("ran"))");
  ASSERT_TRUE(rt_->logs().waitFor("ran"));
  auto x = test::parseExposition(rt_->get().metrics.render());
  ASSERT_TRUE(x.errors.empty()) << x.errors.front();
  // The string alone is 4 * 1024 * 1024 bytes, so the interpreter's total must be strictly above
  // that.
  EXPECT_GT(x.sum("klv_lua_memory_bytes", {{"index", "7"}}), 4 * 1024 * 1024);
  EXPECT_GE(x.sum("klv_lua_run_seconds_total", {{"index", "7"}}), 0.04);
  // After destroy, the series labelled index 7 must be absent from the scrape, not present with a
  // zero value.
  destroy();
  x = test::parseExposition(rt_->get().metrics.render());
  EXPECT_FALSE(x.value("klv_lua_memory_bytes", {{"index", "7"}}));
}

// set_param_value stores the raw "21.7", which the transform with coeff 10 makes 217.
// get_param_value returns the value and a time, and the time is only checked to be above 1e12.
// Channel 1 and the unknown name both give nil, logged together as "nilnil".
TEST_F(LuaUnit, ParametersReadAndSet) {
  // Parameters start after the algorithm: the script works on them from a callback.
  make(R"(local qk = require "qk"
          function set(raw)
            qk.set_param_value("t", 0, raw)
            local v, t = qk.get_param_value("t", 0)
            qk.info(string.format("%d %s", v, tostring(t > 1e12)))
            qk.info(tostring((qk.get_param_value("t", 1))) .. tostring((qk.get_param_value("none", 0))))
          end
          qk.subscribe(3, "1", "holding", nil, nil, nil, "set"))");
  provide("holding", "21.7");
  // "nilnil" is the callback's last log, so once it appears the "217 true" line before it is also
  // written.
  ASSERT_TRUE(rt_->logs().waitFor("nilnil"));
  EXPECT_EQ(unit_->Parameters()[0]->Value().value, 217);
  EXPECT_TRUE(logged(LogLevel::info, "217 true"));
  EXPECT_TRUE(logged(LogLevel::info, "nilnil"));
}

// Stop runs the script's stop() with count 1. Start runs the chunk again with the same globals, so
// count goes from 1 to 2.
TEST_F(LuaUnit, GlobalsSurviveARestart) {
  make(R"(count = (count or 0) + 1 require("qk").info("run " .. count)
          function stop() require("qk").info("stopping " .. count) end)");
  unit_->Stop();
  EXPECT_TRUE(logged(LogLevel::info, "stopping 1"));
  unit_->Start();
  EXPECT_TRUE(logged(LogLevel::info, "run 2"));
}

// Two subscriptions on the same holding key: the test expects only "show", the first one, to be
// called. The coil subscription is removed before any value comes, so "gone" is never looked up.
// The unsubscribe with index 4 matches no subscription.
TEST_F(LuaUnit, SubscriptionsCallTheFirstFunctionWithTheRawText) {
  make(R"(local qk = require "qk"
          function show(v) qk.info("value " .. v) end
          function other(v) qk.info("other " .. v) end
          qk.subscribe(3, "1", "holding", nil, nil, nil, "show")
          qk.subscribe(3, "1", "holding", nil, 5, {}, "other")
          qk.subscribe(3, "1", "coil", nil, nil, nil, "gone")
          qk.unsubscribe(3, "1", "coil", nil, nil, nil)
          qk.unsubscribe(4, "1", "coil", nil, nil, nil))");
  provide("holding", "215");
  // The coil value arrives after the unsubscribe, so no error about the missing function gone may
  // be logged.
  provide("coil", "1");
  ASSERT_TRUE(rt_->logs().waitFor("value 215"));
  provide("holding", "216");
  // The second value shows that delivery goes on after the first callback.
  ASSERT_TRUE(rt_->logs().waitFor("value 216"));
  EXPECT_FALSE(rt_->logs().contains("other 215"));
  EXPECT_FALSE(logged(LogLevel::error, "Ошибка вызова функции gone"));

  // While stopped, callbacks are refused and said so.
  unit_->Stop();
  // The value is sent after Stop; the callback refusal is logged with the error "context
  // canceled", which appears asynchronously, hence eventually.
  provide("holding", "217");
  // (The stop may also catch the callback of 216 on its way out: "script interrupted".)
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& r : rt_->logs().find("Ошибка вызова функции show"))
      if (const auto* e = r.field("error"); e && *e == "context canceled") return true;
    return false;
  }));
  EXPECT_FALSE(rt_->logs().contains("value 217"));
  unit_->Start();
  // After Start the same subscription delivers again.
  provide("holding", "218");
  EXPECT_TRUE(rt_->logs().waitFor("value 218"));
}

TEST_F(LuaUnit, SubscriptionsOfAScriptAreBounded) {
  // Each subscription is a follower on the bus, outside the interpreter's memory limit: a script
  // that subscribes in a loop (a callback has no deadline) must meet a bound.
  make(R"(local qk = require "qk"
          for i = 1, 10001 do qk.subscribe(i, "1", "holding", nil, nil, nil, "f") end)");
  EXPECT_TRUE(logged(LogLevel::error, "run script error"));
  EXPECT_NE(errorOf("run script error").find("too many subscriptions"), std::string::npos)
      << errorOf("run script error");
}

TEST_F(LuaUnit, ValuesWaitingForABusyScriptAreBoundedInBytes) {
  // A provider sends big values while the script's callback is busy: what waits for the script
  // is bounded by its size, not only by the number of values (ten thousand of a megabyte each).
  make(R"(qk = require "qk"
          function busy(v) qk.info("busy " .. #v) qk.sleep(3600) end
          qk.subscribe(3, "1", "holding", nil, nil, nil, "busy"))");
  // 1 << 20 is 1048576 bytes, the length #v logs in "busy 1048576".
  const std::string big(size_t{1} << 20, '7');
  provide("holding", big);
  ASSERT_TRUE(rt_->logs().waitFor("busy 1048576"));
  // The first callback sleeps for an hour, so these 64 values of 1 MiB each can only wait; the
  // test expects some of them to be dropped with a log.
  for (int i = 0; i < 64; ++i) provide("holding", big);
  EXPECT_TRUE(rt_->logs().waitFor("script callbacks fall behind: values dropped"));
}

// Each case runs its body in a callback and then stops with a 50 ms stop budget; Stop must return
// within 100 ms. In "json of shared tables" each level points twice at the one below, so 26 levels
// give 2^26 paths to the innermost table.
TEST_F(LuaUnit, StopEndsARunawayCallbackAtOnce) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"tight loop", "while true do end"},
      {"loop inside pcall", "while true do pcall(function() while true do end end) end"},
      {"loop inside a load reader", "while true do load(function() while true do end end) end"},
      {"backtracking pattern", "string.rep('a', 3000):find('.-.-.-.-.-.-b')"},
      {"json of shared tables",
       "local t = {} for i = 1, 26 do t = {t, t} end require('json').encode(t)"},
      {"table.insert far below", "table.insert({}, -2^31 + 2, 1)"},
      {"sleep", "qk.sleep(3600)"},
      {"sleeping stop", "qk.sleep_ms(1)"}};
  for (const auto& c : cases) {
    // The body is spliced into spin(). spinning_stop is true only in "sleeping stop", whose
    // callback ends after 1 ms and whose stop() then loops forever, so the budget must also end
    // stop().
    make(std::string(R"(qk = require "qk"
          function spin(v) qk.info("spinning") )") +
             c.body + R"( end
          function stop() if spinning_stop then while true do end end end
          spinning_stop = )" +
             (std::string(c.name) == "sleeping stop" ? "true" : "false") + R"(
          qk.subscribe(3, "1", "holding", nil, nil, nil, "spin"))",
         {.stopBudget = 50ms});
    provide("holding", "1");
    ASSERT_TRUE(rt_->logs().waitFor("spinning")) << c.name;
    // Only Stop is timed; 100 ms is twice the stop budget.
    auto before = Clock::now();
    unit_->Stop();
    auto took = Clock::now() - before;
    EXPECT_LT(took, 100ms) << c.name;
    // destroy() comes before the next make, which replaces the runtime and owner the current unit
    // uses.
    destroy();
  }
}

// A script stuck where no stop reaches it (here a function of the test that ignores the stop
// flags) is left behind: start and stop end within their budgets, the unit says so once and does
// nothing more, and the thread, once it comes back, reaches nothing of the unit and frees its
// interpreter.
TEST_F(LuaUnit, AScriptThatCannotBeStoppedIsLeftBehind) {
  // `stall()` waits for `release`; the interpreter's finaliser reports its close.
  struct Stall {
    // All flags are read and written under mu; set notifies every waiter.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    bool closed = false;
    void set(bool Stall::*flag) {
      std::lock_guard lock(mu);
      this->*flag = true;
      cv.notify_all();
    }
    // wait_for with a predicate returns the flag's value at the deadline, so a zero limit just
    // reads the flag.
    bool wait(bool Stall::*flag, std::chrono::milliseconds limit) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, limit, [&] { return this->*flag; });
    }
    // Upvalue 1 is the userdata; its block holds a pointer to a heap shared_ptr, so three
    // dereferences reach the Stall.
    static Stall& of(lua_State* L) {
      return ***static_cast<std::shared_ptr<Stall>**>(lua_touserdata(L, lua_upvalueindex(1)));
    }
  };
  // The script stalls at its top level in the first pass and in a callback in the second. Each
  // pass uses a new Stall and a new runtime from make.
  for (bool inCallback : {false, true}) {
    auto stall = std::make_shared<Stall>();
    // prepare copies the shared_ptr, so the Stall lives as long as the unit's options and the
    // interpreter's own copy.
    auto prepare = [stall](lua::Interpreter& lua) {
      lua.protect([&](lua_State* L) {
        // A userdata holding the Stall, collected (and so finalised) when the interpreter closes.
        auto* holder = static_cast<std::shared_ptr<Stall>**>(lua_newuserdata(L, sizeof(void*)));
        *holder = new std::shared_ptr<Stall>(stall);
        lua_newtable(L);
        lua_pushcfunction(L, [](lua_State* L) {
          auto** holder = static_cast<std::shared_ptr<Stall>**>(lua_touserdata(L, 1));
          (**holder)->set(&Stall::closed);
          delete *holder;
          return 0;
        });
        lua_setfield(L, -2, "__gc");
        lua_setmetatable(L, -2);
        // The copy kept in the registry keeps the userdata alive until the interpreter closes; the
        // original stays on the stack as the closure's one upvalue.
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, "stall");
        lua_pushcclosure(
            L,
            [](lua_State* L) {
              // The function blocks up to an hour on released and checks no stop flag, so neither
              // the budgets nor Stop can end it.
              Stall::of(L).set(&Stall::entered);
              Stall::of(L).wait(&Stall::released, std::chrono::hours(1));
              return 0;
            },
            1);
        lua_setglobal(L, "stall");
      });
    };
    auto before = Clock::now();
    // After the stall the script reaches for its equipment, which is gone by then.
    make(inCallback ? R"(qk = require "qk"
                         function spin(v) stall() qk.set_param_value("t", 0, "1") end
                         qk.subscribe(3, "1", "holding", nil, nil, nil, "spin"))"
                    : R"(stall() require("qk").set_param_value("t", 0, "1"))",
         {.startBudget = 100ms, .stopBudget = 50ms, .abandonAfter = 100ms, .prepare = prepare});
    // Left behind in its start: two budgets of 100 ms and the wait of 100 ms.
    EXPECT_LT(Clock::now() - before, 1s);
    // Only the callback pass needs a value to reach the stall; the top-level pass is stuck inside
    // make.
    if (inCallback) provide("holding", "1");
    ASSERT_TRUE(stall->wait(&Stall::entered, 10s));
    before = Clock::now();
    // Stop, Start, Stop and destroy all run while the thread is stuck. The abandonment must be
    // logged exactly once across all of them.
    unit_->Stop();
    unit_->Start();
    unit_->Stop();
    destroy();
    EXPECT_LT(Clock::now() - before, 1s) << inCallback;
    EXPECT_EQ(rt_->logs().find("the script does not stop: its interpreter is left behind").size(),
              1u);
    // The stuck thread still holds the interpreter, so it has not closed yet.
    EXPECT_FALSE(stall->wait(&Stall::closed, 0ms));
    owner_.reset();  // the equipment is gone
    // Once released, the thread returns, its set_param_value finds the equipment gone, and the
    // interpreter closes, running __gc.
    stall->set(&Stall::released);
    EXPECT_TRUE(stall->wait(&Stall::closed, 10s));
  }
}

}  // namespace
}  // namespace klv
