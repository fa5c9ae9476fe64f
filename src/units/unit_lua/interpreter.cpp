#include "units/unit_lua/interpreter.hpp"

#include <cstdlib>

#include "units/unit_lua/sandbox_library.hpp"

namespace klv::lua {

namespace {

using Clock = std::chrono::steady_clock;

// How often running code looks at the stop flags: cheap enough to be invisible, often enough to
// stop a loop in well under a millisecond.
constexpr int kHookInstructions = 1000;

int64_t nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The error on the stack's top as text, without converting (which could allocate).
std::string errorText(lua_State* L) {
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    return std::string(s, n);
  }
  return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
}

struct CallArgs {
  const std::string* name;
  const std::string* chunk;
  const std::vector<std::string>* args;
};

int runChunk(lua_State* L) {
  auto* a = static_cast<CallArgs*>(lua_touserdata(L, 1));
  std::string chunkName = "=" + *a->name;
  if (loadText(L, a->chunk->data(), a->chunk->size(), chunkName.c_str()) != 0) {
    // A stop met while parsing is the run's error, not the parser's.
    Interpreter::of(L).checkStop(L);
    return lua_error(L);
  }
  lua_call(L, 0, 0);
  return 0;
}

int callByName(lua_State* L) {
  auto* a = static_cast<CallArgs*>(lua_touserdata(L, 1));
  lua_getglobal(L, a->name->c_str());
  if (lua_isnil(L, -1)) return 0;
  for (const auto& arg : *a->args) lua_pushlstring(L, arg.data(), arg.size());
  lua_call(L, static_cast<int>(a->args->size()), 0);
  return 0;
}

struct Module {
  const char* name;
  const luaL_Reg* functions;
  void* self;
};

// package.preload[name]: builds the module's table, each function with `self` as upvalue 1.
int loadModule(lua_State* L) {
  auto* functions = static_cast<const luaL_Reg*>(lua_touserdata(L, lua_upvalueindex(1)));
  void* self = lua_touserdata(L, lua_upvalueindex(2));
  lua_newtable(L);
  for (const luaL_Reg* f = functions; f->name; ++f) {
    lua_pushlightuserdata(L, self);
    lua_pushcclosure(L, f->func, 1);
    lua_setfield(L, -2, f->name);
  }
  return 1;
}

int registerModule(lua_State* L) {
  auto* m = static_cast<Module*>(lua_touserdata(L, 1));
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushlightuserdata(L, const_cast<luaL_Reg*>(m->functions));
  lua_pushlightuserdata(L, m->self);
  lua_pushcclosure(L, loadModule, 2);
  lua_setfield(L, -2, m->name);
  return 0;
}

int setup(lua_State* L) {
  luaL_openlibs(L);
  // No files, no processes, no native code, no way around the hook (`newproxy` gives userdata
  // whose finaliser runs with hooks off).
  for (const char* name : {"os", "io", "debug", "dofile", "loadfile", "newproxy"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  for (const char* name : {"os", "io", "debug"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
  lua_pushnil(L);
  lua_setfield(L, -2, "loadlib");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "path");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  // Only the preload searcher stays: `require` finds the modules the service gives.
  lua_getfield(L, -1, "loaders");
  lua_createtable(L, 1, 0);
  lua_rawgeti(L, -2, 1);
  lua_rawseti(L, -2, 1);
  lua_setfield(L, -3, "loaders");
  lua_pop(L, 2);
  openLoaders(L);
  openPatterns(L);
  openBoundedLibrary(L);
  return 0;
}

int runFunction(lua_State* L) {
  (*static_cast<const std::function<void(lua_State*)>*>(lua_touserdata(L, 1)))(L);
  return 0;
}

int panic(lua_State* L) {
  // Every entry is protected; reaching here is a fault of ours, not of the script.
  std::abort();
}

}  // namespace

Interpreter::Interpreter(size_t memoryLimit) : limit_(memoryLimit) {
  L_ = lua_newstate(allocate, this);
  if (!L_) return;
  lua_atpanic(L_, panic);
  if (lua_cpcall(L_, setup, nullptr) != 0) {
    lua_close(L_);
    L_ = nullptr;
    return;
  }
  lua_sethook(L_, hook, LUA_MASKCOUNT, kHookInstructions);
}

Interpreter::~Interpreter() {
  if (!L_) return;
  // Finalisers a script left behind stop at once.
  cancel();
  lua_close(L_);
}

Interpreter& Interpreter::of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<Interpreter*>(ud);
}

void* Interpreter::allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* self = static_cast<Interpreter*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    self->used_ -= osize;
    self->shown_.store(self->used_, std::memory_order_relaxed);
    return nullptr;
  }
  // Shrinking never fails; growing past the limit is the script's memory error.
  if (nsize > osize && self->used_ + (nsize - osize) > self->limit_) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  self->used_ = self->used_ - osize + nsize;
  self->shown_.store(self->used_, std::memory_order_relaxed);
  return p;
}

void Interpreter::hook(lua_State* L, lua_Debug*) {
  Interpreter& self = of(L);
  self.checkStop(L);
  // A nudge that found nothing to stop (the stop was taken back meanwhile): back to counting.
  // A stop asked for while this runs is seen by the second look, or nudges again after it.
  if (lua_gethookmask(L) != LUA_MASKCOUNT || lua_gethookcount(L) != kHookInstructions) {
    lua_sethook(L, hook, LUA_MASKCOUNT, kHookInstructions);
    self.checkStop(L);
  }
}

const char* Interpreter::stopReason() const {
  if (cancelled_.load()) return "context canceled";
  if (interrupted_.load()) return "script interrupted";
  int64_t deadline = deadline_.load();
  if (deadline && nanos(Clock::now()) >= deadline) return "script ran too long";
  return nullptr;
}

void Interpreter::checkStop(lua_State* L) {
  if (const char* why = stopReason()) luaL_error(L, "%s", why);
}

void Interpreter::preload(const char* name, const luaL_Reg* functions, void* self) {
  if (!L_) return;
  Module m{name, functions, self};
  if (lua_cpcall(L_, registerModule, &m) != 0) lua_settop(L_, 0);
}

Status Interpreter::protectedCall(int (*fn)(lua_State*), void* args) {
  if (!L_) return Error("no interpreter");
  if (const char* why = stopReason()) return Error(why);
  int rc;
  {
    Running running(*this, L_);
    rc = lua_cpcall(L_, fn, args);
  }
  Status st;
  if (rc != 0) st = Error(errorText(L_));
  lua_settop(L_, 0);
  // Lua 5.1 does not collect before it gives up on an allocation: make room for the next call.
  if (rc == LUA_ERRMEM) lua_gc(L_, LUA_GCCOLLECT, 0);
  return st;
}

Status Interpreter::run(const std::string& chunk, const std::string& name) {
  CallArgs a{&name, &chunk, nullptr};
  return protectedCall(runChunk, &a);
}

Status Interpreter::callGlobal(const std::string& name, const std::vector<std::string>& args) {
  CallArgs a{&name, nullptr, &args};
  return protectedCall(callByName, &a);
}

Status Interpreter::protect(const std::function<void(lua_State*)>& fn) {
  return protectedCall(runFunction, const_cast<std::function<void(lua_State*)>*>(&fn));
}

void Interpreter::cancel() {
  {
    std::lock_guard lock(sleepMu_);
    cancelled_ = true;
    sleepCv_.notify_all();
  }
  nudge();
}

void Interpreter::interrupt() {
  {
    std::lock_guard lock(sleepMu_);
    interrupted_ = true;
    sleepCv_.notify_all();
  }
  nudge();
}

void Interpreter::nudge() {
  // lua_sethook is the one call Lua allows from outside the running code (its own interpreter
  // calls it from a signal handler): it stores the hook's few word-sized fields, which the VM
  // reads before each instruction. The hook then runs at the next line or call and looks at the
  // flags, which were set before this.
  std::lock_guard lock(runningMu_);
  if (running_) lua_sethook(running_, hook, LUA_MASKCOUNT | LUA_MASKLINE | LUA_MASKCALL, 1);
}

Interpreter::Running::Running(Interpreter& interpreter, lua_State* thread)
    : interpreter_(interpreter) {
  std::lock_guard lock(interpreter.runningMu_);
  previous_ = interpreter.running_;
  interpreter.running_ = thread;
}

Interpreter::Running::~Running() {
  std::lock_guard lock(interpreter_.runningMu_);
  interpreter_.running_ = previous_;
}

void Interpreter::resume() {
  std::lock_guard lock(sleepMu_);
  cancelled_ = false;
  interrupted_ = false;
}

void Interpreter::setDeadline(Clock::time_point deadline) {
  deadline_ = nanos(deadline);
}

void Interpreter::clearDeadline() {
  deadline_ = 0;
}

bool Interpreter::sleep(std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  if (int64_t deadline = deadline_.load(); deadline && deadline < nanos(until))
    until = Clock::time_point(std::chrono::nanoseconds(deadline));
  std::unique_lock lock(sleepMu_);
  sleepCv_.wait_until(lock, until, [this] { return cancelled_.load() || interrupted_.load(); });
  return stopReason() == nullptr;
}

}  // namespace klv::lua
