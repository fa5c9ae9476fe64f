#pragma once

// The sandbox's own versions of the library functions that can run long inside one C call,
// catch errors or load code. Each looks at the stop flags as it goes, so one call into the
// library stops like running Lua code, and the loaders refuse bytecode.
#include <cstddef>
#include <lua.hpp>

namespace klv::lua {

class Interpreter;

// Counts the work of a long C call on its interpreter's meter (`Interpreter::addWork`), which
// raises the stop error once the interpreter must stop.
class WorkMeter {
 public:
  explicit WorkMeter(lua_State* L);
  void add(size_t units = 1);

 private:
  lua_State* L_;
  Interpreter& interpreter_;
};

// Loads source text as a function on the stack (0), or leaves an error message there; refuses
// bytecode. Parsing is fed in slices and stops with the interpreter.
int loadText(lua_State* L, const char* text, size_t size, const char* name);

// `load` and `loadstring` (text only); the catching functions (`pcall`, `xpcall`,
// `coroutine.resume`) through which a stop passes, xpcall's handler never running for a stop;
// `coroutine.resume` and `coroutine.wrap` mark the coroutine they run for `Interpreter::nudge`.
void openLoaders(lua_State* L);
// `string.find`, `match`, `gmatch` and `gsub` on a matcher that can be stopped.
void openPatterns(lua_State* L);
// `string.rep`, `table.insert`, `table.remove` and `table.sort`, stoppable; no `string.dump`.
void openBoundedLibrary(lua_State* L);

}  // namespace klv::lua
