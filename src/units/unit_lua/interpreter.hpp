#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <lua.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace klv::lua {

// One sandboxed Lua 5.1 interpreter. Scripts get the standard libraries without `os`, `io`,
// `debug`, `string.dump`, file loading, bytecode or native modules (`require` finds only
// preloaded modules), allocate up to a memory limit, and can always be stopped: a cancelled
// interpreter aborts running code, also inside `pcall`, `load` readers, coroutines, sleeps and
// long library calls (patterns, `string.rep`, `table.sort`, the `json` module). Not thread-safe:
// one caller at a time, except for `cancel`, `interrupt` and `resume`.
class Interpreter {
 public:
  explicit Interpreter(size_t memoryLimit);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  lua_State* state() const { return L_; }
  // The interpreter a function called from its scripts runs in.
  static Interpreter& of(lua_State* L);

  // Makes `require(name)` return the table of these functions (each with `self` as upvalue 1).
  void preload(const char* name, const luaL_Reg* functions, void* self);

  // Runs a chunk. The error text on failure.
  Status run(const std::string& chunk, const std::string& name);
  // Calls the global function `name` with text arguments; nothing happens when it is nil.
  Status callGlobal(const std::string& name, const std::vector<std::string>& args);

  // Runs `fn` on the interpreter's stack in protected mode (a memory error is an error here).
  Status protect(const std::function<void(lua_State*)>& fn);

  // Every call fails until `resume` (the run's context ended); running code stops.
  void cancel();
  // Running code stops; later calls run.
  void interrupt();
  void resume();
  // Makes the running code look at the stop flags at its next line or call, rather than after
  // up to a thousand instructions, each of which may be a long library call. Any thread; for a
  // deadline, its waiter nudges once it has passed (`cancel` and `interrupt` nudge themselves).
  void nudge();
  bool cancelled() const { return cancelled_.load(); }
  // Running code stops once it is reached (none: no limit).
  void setDeadline(std::chrono::steady_clock::time_point deadline);
  void clearDeadline();

  // Sleeps unless stopped first; false when stopped (the caller raises the error).
  bool sleep(std::chrono::milliseconds d);
  // Raises the error of a stopped run when the running code must stop.
  void checkStop(lua_State* L);
  // Counts the work of long library calls, all of them together, and looks at the stop flags
  // once per `kWorkPerCheck` units: a loop of many calls adds up like one long call.
  void addWork(lua_State* L, size_t units) {
    work_ += units;
    if (work_ >= kWorkPerCheck) {
      work_ = 0;
      checkStop(L);
    }
  }

  // Marks the Lua thread (the main one or a coroutine) that runs while it lives, for `nudge`.
  class Running {
   public:
    Running(Interpreter& interpreter, lua_State* thread);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Interpreter& interpreter_;
    lua_State* previous_;
  };
  // Why running code must stop now, or nullptr.
  const char* stopReason() const;

  // Bytes the interpreter holds, and the most it may hold.
  size_t used() const { return used_; }
  // The same, safe to read from any thread (metrics).
  size_t usedNow() const { return shown_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  static void* allocate(void* ud, void* ptr, size_t osize, size_t nsize);
  static void hook(lua_State* L, lua_Debug* ar);
  Status protectedCall(int (*fn)(lua_State*), void* args);

  static constexpr size_t kWorkPerCheck = 16384;

  lua_State* L_ = nullptr;
  size_t used_ = 0;
  std::atomic<size_t> shown_{0};  // used_, published for other threads
  size_t work_ = 0;
  // The Lua thread running now: a coroutine is never nudged once it stopped running (it may be
  // collected then).
  std::mutex runningMu_;
  lua_State* running_ = nullptr;  // under runningMu_
  const size_t limit_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<int64_t> deadline_{0};  // steady clock nanoseconds; 0: none
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
};

// The `json` module: `encode(value)` and `decode(text)`.
void openJson(Interpreter& interpreter);

}  // namespace klv::lua
