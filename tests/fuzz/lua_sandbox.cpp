// A script from anywhere, run in the sandbox with a budget of one second: whatever it does, once
// it is stopped (here after a few milliseconds) its run must end within 200 ms, and the
// interpreter must take the next run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "units/unit_lua/interpreter.hpp"

namespace {

using namespace std::chrono_literals;

// A small `qk`: sleeping is a stop road of its own.
int sleepMs(lua_State* L) {
  auto& lua = klv::lua::Interpreter::of(L);
  lua_Number ms = luaL_checknumber(L, 1);
  if (!lua.sleep(std::chrono::milliseconds(ms > 0 && ms < 1e9 ? static_cast<int64_t>(ms) : 0)))
    lua.checkStop(L);
  return 0;
}
int info(lua_State* L) {
  luaL_checkstring(L, 1);
  return 0;
}
const luaL_Reg kQk[] = {{"sleep_ms", sleepMs}, {"info", info}, {nullptr, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Clock = std::chrono::steady_clock;
  std::string script(reinterpret_cast<const char*>(data), size);
  // 16 MB: the library's own long calls (string.upper and the like) over the whole limit stay
  // well inside the stop's 200 ms even with the sanitizers.
  auto lua = std::make_shared<klv::lua::Interpreter>(size_t{16} << 20);
  if (!lua->state()) return 0;
  klv::lua::openJson(*lua);
  lua->preload("qk", kQk, nullptr);
  lua->setDeadline(Clock::now() + 1s);
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread worker([lua, done, script] {
    (void)lua->run(script, "fuzz");
    done->set_value();
  });
  if (ended.wait_for(5ms) != std::future_status::ready) {
    lua->cancel();
    if (ended.wait_for(200ms) != std::future_status::ready) {
      std::fprintf(stderr, "the script did not stop within 200 ms of its stop\n");
      std::abort();
    }
  }
  worker.join();
  // The interpreter takes the next run (unless the script kept all its memory).
  lua->resume();
  lua->clearDeadline();
  auto after = lua->run("local t = {} for i = 1, 10 do t[i] = i end", "after");
  if (!after && after.message().find("not enough memory") == std::string::npos) {
    std::fprintf(stderr, "the interpreter does not run after a stop: %s\n",
                 after.message().c_str());
    std::abort();
  }
  return 0;
}
