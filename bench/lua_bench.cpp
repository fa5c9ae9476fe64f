// A Lua callback fed by provider values: values per second through one Lua unit (provider bus,
// the unit's inbox and thread, the sandboxed interpreter) against calling the same Lua function
// directly from C++, on a bare interpreter and on the unit's sandboxed one.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include "bus/subscriber.hpp"
#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "units/unit_lua/unit_lua.hpp"

namespace {

using namespace klv;

constexpr const char* kFunction = R"(
  local count = 0
  function on_value(v)
    count = count + 1
    -- Batches are 5000 values; deliveries may overtake each other, so the count tells.
    if count % 5000 == 0 then require("qk").warn("done") end
  end
)";

// The bare baseline: the function called through the plain Lua C API.
void BM_DirectCall(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_dostring(L, "package.preload.qk = function() return {warn = function() end} end");
  luaL_dostring(L, kFunction);
  for (auto _ : state) {
    lua_getglobal(L, "on_value");
    lua_pushstring(L, "21.5");
    if (lua_pcall(L, 1, 0, 0) != 0) state.SkipWithError(lua_tostring(L, -1));
  }
  state.SetItemsProcessed(state.iterations());
  lua_close(L);
}
BENCHMARK(BM_DirectCall);

// The same call on the unit's interpreter: sandbox, stop hook, protected entry.
void BM_SandboxedCall(benchmark::State& state) {
  lua::Interpreter interpreter(64 << 20);
  (void)interpreter.run("package.preload.qk = function() return {warn = function() end} end", "qk");
  (void)interpreter.run(kFunction, "bench");
  std::vector<std::string> args{"21.5"};
  for (auto _ : state) {
    if (!interpreter.callGlobal("on_value", args)) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SandboxedCall);

// Provider values put on the bus, through a unit_lua subscription, to the same function.
void BM_ThroughUnit(benchmark::State& state) {
  test::TempDir dir;
  manager::Registry registry{{{"unit_lua", "lua", false, unitLua::create}}};
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  o.registry = &registry;
  o.level = LogLevel::warn;
  test::TestRuntime rt(o);
  test::FakeOwner owner(rt.get(), (dir / "dev.globalid").string());
  std::string script = std::string(kFunction) +
                       R"(require("qk").subscribe(3, "1", "holding", "0", nil, nil, "on_value"))";
  Json doc = {
      {"code", "bench"},
      {"algorithm", "unit_lua"},
      {"index", 7},
      {"parameters", Json::array()},
      {"variables",
       {{"script", {{"name", "script"}, {"type", "string"}, {"value", script}, {"hide", true}}}}}};
  auto unit = std::make_shared<equipment::Equipment>();
  (void)unit->Decode(doc, rt->log);
  unit->Init(owner);
  owner.add(unit);
  unit->Start();

  source::Record r;
  r.type = source::kProvider;
  r.index = 3;
  r.setAttributes({"1", "holding", "0", std::nullopt, std::nullopt});
  uint64_t hash = source::HashOf(r);
  constexpr int kBatch = 5000;  // within the unit's inbox
  int64_t t = 1;
  for (auto _ : state) {
    rt.logs().clear();
    std::vector<bus::Message> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) batch.push_back({"dev", 3, hash, "21.5", ++t, nullptr});
    rt->bus.PutAll(std::move(batch));
    if (!rt.logs().waitFor("done", std::chrono::seconds(60)))
      state.SkipWithError("the batch did not arrive");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  unit->Stop();
  unit->Destroy();
}
BENCHMARK(BM_ThroughUnit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
