#include "units/unit_lua/unit_lua.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "bus/provider_bus.hpp"
#include "platform/crypto.hpp"
#include "platform/gate.hpp"

namespace klv::unitLua {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Callbacks that wait for a slow script beyond this many, or this many bytes of values, are
// dropped.
constexpr size_t kQueueLimit = 10000;
constexpr size_t kQueueBytesLimit = size_t{16} << 20;
// Subscriptions of one script at most: each is a follower on the bus, memory outside the
// interpreter's limit.
constexpr size_t kSubscriptionLimit = 10000;
// Sleeps longer than this are cut to it (and still end at a stop).
constexpr int64_t kLongestSleepMs = int64_t{1} << 40;
// How often a run past its deadline is nudged.
constexpr milliseconds kNudgeEvery{20};

uint64_t hashOf(const source::Record& r) {
  return common::Hash(r.type, r.index, r.attributes());
}

// A provider address: index and five attributes, a text each or absent.
source::Record address(lua_State* L) {
  source::Record r;
  r.type = source::kProvider;
  r.index = static_cast<int64_t>(luaL_checkinteger(L, 1));
  source::AttributeList attributes;
  for (int i = 0; i < 5; ++i) {
    if (lua_type(L, 2 + i) != LUA_TSTRING) continue;
    size_t n = 0;
    const char* s = lua_tolstring(L, 2 + i, &n);
    attributes[i] = std::string(s, n);
  }
  r.setAttributes(attributes);
  return r;
}

// What the script's thread has to do: jobs of the unit first, then values of subscriptions.
struct Inbox {
  struct Job {
    std::function<void(UnitLua::Runner&)> run;
    std::promise<void> done;
  };
  struct Call {
    std::string function;
    std::string value;
  };

  // A value for the script's function; the bus's followers hold the inbox, not the runner.
  void push(const std::string& function, const std::string& value, const Logger& log) {
    std::lock_guard lock(mu);
    if (quit) return;
    // One value, however big, goes to an idle script.
    size_t size = function.size() + value.size();
    if (calls.size() >= kQueueLimit || (!calls.empty() && bytes + size > kQueueBytesLimit)) {
      if (!overflowing) log.warn("script callbacks fall behind: values dropped");
      overflowing = true;
      return;
    }
    overflowing = false;
    bytes += size;
    calls.push_back({function, value});
    cv.notify_all();
  }
  // The next call for the script's thread (the inbox's lock held, `calls` not empty).
  Call take() {
    Call next = std::move(calls.front());
    calls.pop_front();
    bytes -= next.function.size() + next.value.size();
    return next;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::deque<Call> calls;
  bool quit = false;
  size_t bytes = 0;  // of the function names and values in `calls`
  bool overflowing = false;
  bool exited = false;  // the thread has left its loop
};

}  // namespace

// The unit's interpreter and all that its thread uses. The unit and the thread share it, so a
// thread that was given up on keeps alive what it still touches; the equipment and the bus are
// reached only through `outside`, which the unit closes before it lets go of them.
class UnitLua::Runner {
 public:
  Runner(model::Runtime& rt, equipment::Equipment& equipment, Logger log,
         std::unique_ptr<lua::Interpreter> lua)
      : rt_(rt),
        equipment_(equipment),
        log_(std::move(log)),
        lua_(std::move(lua)),
        inbox_(std::make_shared<Inbox>()) {
    outside_.open();
  }

  lua::Interpreter& lua() { return *lua_; }
  Gate& outside() { return outside_; }
  // Time the script has run on its thread, in seconds (any thread may read it).
  double runSeconds() const {
    return static_cast<double>(runNanos_.load(std::memory_order_relaxed)) / 1e9;
  }
  void ran(std::chrono::steady_clock::time_point began) {
    auto took = std::chrono::steady_clock::now() - began;
    runNanos_.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
        std::memory_order_relaxed);
  }
  void abandon() { abandoned_ = true; }

  // The thread's loop: until `quit`, the unit's jobs before values of subscriptions.
  static void loop(const std::shared_ptr<Runner>& self) {
    Inbox& in = *self->inbox_;
    std::unique_lock lock(in.mu);
    while (!in.quit) {
      if (!in.jobs.empty()) {
        Inbox::Job job = std::move(in.jobs.front());
        in.jobs.pop_front();
        lock.unlock();
        auto began = std::chrono::steady_clock::now();
        job.run(*self);
        self->ran(began);
        job.done.set_value();
        lock.lock();
      } else if (!in.calls.empty()) {
        Inbox::Call next = in.take();
        lock.unlock();
        auto began = std::chrono::steady_clock::now();
        self->call(next.function, {next.value});
        self->ran(began);
        lock.lock();
      } else {
        in.cv.wait(lock);
      }
    }
    in.exited = true;
    in.cv.notify_all();
  }

  // Hands a job to the thread; `urgent` ones go before the jobs already waiting, and what runs
  // now is interrupted for them.
  std::future<void> post(std::function<void(Runner&)> run, bool urgent) {
    Inbox::Job job{std::move(run), {}};
    auto done = job.done.get_future();
    std::lock_guard lock(inbox_->mu);
    if (urgent) {
      inbox_->jobs.push_front(std::move(job));
      lua_->interrupt();
    } else {
      inbox_->jobs.push_back(std::move(job));
    }
    inbox_->cv.notify_all();
    return done;
  }

  void quit() {
    std::lock_guard lock(inbox_->mu);
    inbox_->quit = true;
    inbox_->cv.notify_all();
  }

  // Whether the thread left its loop within `budget`.
  bool waitExit(milliseconds budget) {
    std::unique_lock lock(inbox_->mu);
    return inbox_->cv.wait_for(lock, budget, [&] { return inbox_->exited; });
  }

  // On the thread: the top level of the script and `start()`, each within `budget`.
  void start(const std::string& script, const vars::Map& variables, milliseconds budget) {
    lua_->resume();
    lua_->setDeadline(Clock::now() + budget);
    setEnv(variables);
    if (auto st = lua_->run(script, "script"); !st && !abandoned_)
      log_.error("run script error", {{"error", st.message()}});
    lua_->setDeadline(Clock::now() + budget);
    call("start", {});
    lua_->clearDeadline();
    running_ = true;
  }

  // On the thread: `stop()` within `budget`, then every later call is refused.
  void stop(milliseconds budget) {
    if (running_) {
      lua_->resume();
      lua_->setDeadline(Clock::now() + budget);
      call("stop", {});
      lua_->clearDeadline();
      running_ = false;
    }
    lua_->cancel();
  }

  // Subscriptions, for the unit once the thread has gone or `outside` is closed.
  std::vector<std::shared_ptr<bus::VirtualParameter>> takeFollowers() {
    std::vector<std::shared_ptr<bus::VirtualParameter>> out;
    for (auto& [hash, s] : subscriptions_) out.push_back(std::move(s.follower));
    subscriptions_.clear();
    return out;
  }

  // The functions of the `qk` module.
  int sleep(lua_State* L, int64_t ms) {
    ms = std::clamp<int64_t>(ms, 0, kLongestSleepMs);
    if (!lua_->sleep(milliseconds(ms))) lua_->checkStop(L);
    return 0;
  }

  int log(lua_State* L, LogLevel level) {
    size_t n = 0;
    const char* s = luaL_checklstring(L, 1, &n);
    log_.log(level, std::string_view(s, n));
    return 0;
  }

  int getParamValue(lua_State* L) {
    GateGuard in(outside_);
    admitted(L, in);
    for (const auto& p : named(L)) {
      auto v = p->Value();
      if (!v.value) continue;
      lua_pushnumber(L, static_cast<lua_Number>(*v.value));
      lua_pushnumber(L, static_cast<lua_Number>(v.deposit.value_or(0)));
      return 2;
    }
    return 0;
  }

  int setParamValue(lua_State* L) {
    GateGuard in(outside_);
    admitted(L, in);
    auto targets = named(L);
    size_t n = 0;
    const char* s = luaL_checklstring(L, 3, &n);
    std::string value(s, n);
    int64_t now = rt_.clock.nowMs();
    for (const auto& p : targets) p->ReceiveValue(value, now, nullptr);
    return 0;
  }

  int subscribe(lua_State* L) {
    if (lua_gettop(L) < 7) return luaL_error(L, "требуется не менее 7 параметров");
    source::Record r = address(L);
    size_t n = 0;
    const char* s = luaL_checklstring(L, 7, &n);
    std::string function(s, n);
    GateGuard in(outside_);
    admitted(L, in);
    uint64_t hash = hashOf(r);
    if (subscriptions_.count(hash)) return 0;
    if (subscriptions_.size() >= kSubscriptionLimit)
      return luaL_error(L, "too many subscriptions (%d)", static_cast<int>(kSubscriptionLimit));
    auto follower = bus::VirtualParameter::New(rt_.bus, crypto::uuid4(), equipment_.GlobalId(),
                                               equipment_.Index(), log_);
    follower->SetSource(r);
    follower->SetReceiveValue([inbox = inbox_, function, log = log_](
                                  const std::string& value, int64_t, const bus::ContextPtr&) {
      inbox->push(function, value, log);
    });
    subscriptions_[hash] = Subscription{follower, function};
    follower->Subscribe();
    return 0;
  }

  int unsubscribe(lua_State* L) {
    if (lua_gettop(L) < 6) return luaL_error(L, "требуется не менее 6 параметров");
    uint64_t hash = hashOf(address(L));
    GateGuard in(outside_);
    admitted(L, in);
    auto it = subscriptions_.find(hash);
    if (it == subscriptions_.end()) return 0;
    auto follower = std::move(it->second.follower);
    subscriptions_.erase(it);
    follower->UnSubscribe();
    return 0;
  }

 private:
  struct Subscription {
    std::shared_ptr<bus::VirtualParameter> follower;
    std::string function;
  };

  void call(const std::string& function, const std::vector<std::string>& args) {
    auto st = lua_->callGlobal(function, args);
    if (!st && !abandoned_)
      log_.error(fmt::format("Ошибка вызова функции {}", function), {{"error", st.message()}});
  }

  void setEnv(const vars::Map& variables) {
    auto st = lua_->protect([&](lua_State* L) {
      lua_newtable(L);
      for (const auto& [name, v] : variables) {
        if (v.hide) continue;
        if (v.type == "number" && v.value.is_number()) {
          lua_pushnumber(L, v.value.get<double>());
        } else if (v.type == "string" && v.value.is_string()) {
          const auto& text = v.value.get_ref<const std::string&>();
          lua_pushlstring(L, text.data(), text.size());
        } else {
          continue;
        }
        lua_setfield(L, -2, name.c_str());
      }
      lua_setglobal(L, "env");
    });
    if (!st && !abandoned_) log_.error("run script error", {{"error", st.message()}});
  }

  // A qk call reaches the equipment and the bus only inside `outside`: a unit that let go
  // refuses it.
  void admitted(lua_State* L, const GateGuard& in) {
    if (in) return;
    lua_->checkStop(L);
    luaL_error(L, "context canceled");
  }

  // The parameters of the equipment named by the first two arguments (name, channel).
  std::vector<parameter::ParameterPtr> named(lua_State* L) {
    size_t n = 0;
    const char* s = luaL_checklstring(L, 1, &n);
    std::string name(s, n);
    int64_t channel = static_cast<int64_t>(luaL_checkinteger(L, 2));
    std::vector<parameter::ParameterPtr> out;
    for (const auto& p : equipment_.Parameters())
      if (p->Name() == name && p->Channel() == channel) out.push_back(p);
    return out;
  }

  model::Runtime& rt_;
  equipment::Equipment& equipment_;
  const Logger log_;
  std::unique_ptr<lua::Interpreter> lua_;
  std::shared_ptr<Inbox> inbox_;
  Gate outside_;
  std::atomic<uint64_t> runNanos_{0};
  std::atomic<bool> abandoned_{false};
  bool running_ = false;                            // the thread's
  std::map<uint64_t, Subscription> subscriptions_;  // the thread's, inside `outside`
};

namespace {

UnitLua::Runner& self(lua_State* L) {
  return *static_cast<UnitLua::Runner*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// A duration argument in `unit` milliseconds, within [0, kLongestSleepMs]: clamped before any
// arithmetic, as a script may pass anything (-2^62, -inf, NaN).
int64_t sleepArgument(lua_State* L, int64_t unit) {
  auto n = static_cast<int64_t>(luaL_checkinteger(L, 1));
  return std::clamp<int64_t>(n, 0, kLongestSleepMs / unit) * unit;
}

int qkSleep(lua_State* L) {
  return self(L).sleep(L, sleepArgument(L, 1000));
}
int qkSleepMs(lua_State* L) {
  return self(L).sleep(L, sleepArgument(L, 1));
}
int qkInfo(lua_State* L) {
  return self(L).log(L, LogLevel::info);
}
int qkWarn(lua_State* L) {
  return self(L).log(L, LogLevel::warn);
}
int qkError(lua_State* L) {
  return self(L).log(L, LogLevel::error);
}
int qkGet(lua_State* L) {
  return self(L).getParamValue(L);
}
int qkSet(lua_State* L) {
  return self(L).setParamValue(L);
}
int qkSubscribe(lua_State* L) {
  return self(L).subscribe(L);
}
int qkUnsubscribe(lua_State* L) {
  return self(L).unsubscribe(L);
}

const luaL_Reg kQk[] = {
    {"sleep", qkSleep},         {"sleep_ms", qkSleepMs},    {"info", qkInfo},
    {"warn", qkWarn},           {"error", qkError},         {"get_param_value", qkGet},
    {"set_param_value", qkSet}, {"subscribe", qkSubscribe}, {"unsubscribe", qkUnsubscribe},
    {nullptr, nullptr}};

}  // namespace

UnitLua::UnitLua(model::Runtime& runtime, Options options)
    : rt_(runtime), options_(std::move(options)) {}

UnitLua::~UnitLua() {
  Destroy();
}

bool UnitLua::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "unit_lua");
  auto lua = std::make_unique<lua::Interpreter>(rt_.config.LuaMemoryLimit << 20);
  if (!lua->state()) {
    log_.error("cannot create the Lua interpreter");
  } else {
    lua::openJson(*lua);
    runner_ = std::make_shared<Runner>(rt_, equipment, log_, std::move(lua));
    runner_->lua().preload("qk", kQk, runner_.get());
    if (options_.prepare) options_.prepare(runner_->lua());
    metrics::Labels labels{{"globalId", equipment.GlobalId()},
                           {"index", std::to_string(equipment.Index())}};
    metrics_ = rt_.metrics.collect([this, labels](metrics::Sink& sink) {
      sink.gauge("klv_lua_memory_bytes", "Memory the Lua unit's interpreter holds.", labels,
                 static_cast<double>(runner_->lua().usedNow()));
      sink.counter("klv_lua_run_seconds_total", "Time the Lua unit's script has run.", labels,
                   runner_->runSeconds());
    });
  }
  auto script = vars::Declaration::text("script", "Скрипт на lua", "");
  script.hide = true;
  script.required = true;
  return equipment.checkVariables({script});
}

void UnitLua::await(std::future<void>& done, milliseconds deadline, milliseconds budget) {
  auto giveUp = Clock::now() + budget + options_.abandonAfter;
  if (done.wait_for(deadline) == std::future_status::ready) return;
  // Each instruction of the script may be a long library call: a nudge makes it look at its
  // deadline at the next one.
  while (done.wait_for(kNudgeEvery) != std::future_status::ready) {
    if (Clock::now() >= giveUp) {
      abandon();
      return;
    }
    runner_->lua().nudge();
  }
}

void UnitLua::abandon() {
  abandoned_ = true;
  runner_->abandon();
  log_.error("the script does not stop: its interpreter is left behind",
             {{"budget", std::to_string(options_.abandonAfter.count()) + "ms"}});
  runner_->lua().cancel();
  runner_->quit();
  // From here on the thread reaches nothing but the runner it holds.
  runner_->outside().close();
  if (thread_.joinable()) thread_.detach();
}

void UnitLua::Started() {
  if (!runner_ || abandoned_) return;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([runner = runner_] { Runner::loop(runner); });
    } catch (const std::system_error& e) {
      log_.error("cannot start the script's thread", {{"error", e.what()}});
      return;
    }
  }
  auto v = equipment_->Variable("script");
  std::string script = v && v->text() ? *v->text() : std::string();
  auto budget = options_.startBudget;
  auto done = runner_->post([script, variables = equipment_->Variables(),
                             budget](Runner& r) { r.start(script, variables, budget); },
                            false);
  // The top level and start() have a budget each.
  await(done, budget, 2 * budget);
}

void UnitLua::Stop() {
  if (!runner_ || abandoned_) return;
  if (!thread_.joinable()) {
    runner_->lua().cancel();
    return;
  }
  auto budget = options_.stopBudget;
  // Whatever runs now (a callback in a loop or asleep) ends first.
  auto done = runner_->post([budget](Runner& r) { r.stop(budget); }, true);
  await(done, budget, budget);
}

void UnitLua::Destroy() {
  metrics_.reset();
  if (!runner_) return;
  if (!abandoned_) {
    runner_->lua().cancel();
    runner_->quit();
    if (thread_.joinable()) {
      if (runner_->waitExit(options_.abandonAfter))
        thread_.join();
      else
        abandon();
    }
  }
  runner_->outside().close();
  for (auto& follower : runner_->takeFollowers()) follower->UnSubscribe();
  // The interpreter closes here, unless a thread left behind still holds it.
  runner_.reset();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<UnitLua>(runtime, UnitLua::Options{});
}

}  // namespace klv::unitLua
