#include "units/unit_lua/unit_lua.hpp"

#include <algorithm>

#include "platform/crypto.hpp"

namespace klv::unitLua {

namespace {

// Callbacks that wait for a slow script beyond this are dropped.
constexpr size_t kQueueLimit = 10000;

UnitLua& self(lua_State* L) {
  return *static_cast<UnitLua*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Sleeps longer than this are cut to it (and still end at a stop).
constexpr int64_t kLongestSleepMs = int64_t{1} << 40;

int qkSleep(lua_State* L) {
  int64_t seconds = std::min<int64_t>(luaL_checkinteger(L, 1), kLongestSleepMs / 1000);
  return self(L).sleep(L, seconds * 1000);
}
int qkSleepMs(lua_State* L) {
  return self(L).sleep(L, static_cast<int64_t>(luaL_checkinteger(L, 1)));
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

uint64_t hashOf(const source::Record& r) {
  return common::Hash(r.type, r.index, r.attributes());
}

}  // namespace

UnitLua::UnitLua(model::Runtime& runtime, Options options)
    : rt_(runtime), options_(options), inbox_(std::make_shared<Inbox>()) {}

UnitLua::~UnitLua() {
  Destroy();
}

bool UnitLua::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "unit_lua");
  lua_ = std::make_unique<lua::Interpreter>(rt_.config.LuaMemoryLimit << 20);
  if (!lua_->state()) {
    log_.error("cannot create the Lua interpreter");
    lua_.reset();
  } else {
    lua::openJson(*lua_);
    lua_->preload("qk", kQk, this);
  }
  auto script = vars::Declaration::text("script", "Скрипт на lua", "");
  script.hide = true;
  script.required = true;
  return equipment.checkVariables({script});
}

void UnitLua::setEnv() {
  auto variables = equipment_->Variables();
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
  if (!st) log_.error("run script error", {{"error", st.message()}});
}

void UnitLua::call(const std::string& function, const std::vector<std::string>& args) {
  auto st = lua_->callGlobal(function, args);
  if (!st) log_.error(fmt::format("Ошибка вызова функции {}", function), {{"error", st.message()}});
}

void UnitLua::Started() {
  if (!lua_ || !equipment_) return;
  auto v = equipment_->Variable("script");
  std::string script = v && v->text() ? *v->text() : std::string();
  lua_->resume();
  std::lock_guard lock(lock_);
  // The device waits for the top level and start(): they get a bounded time.
  lua_->setDeadline(std::chrono::steady_clock::now() + options_.startBudget);
  setEnv();
  if (auto st = lua_->run(script, "script"); !st)
    log_.error("run script error", {{"error", st.message()}});
  lua_->setDeadline(std::chrono::steady_clock::now() + options_.startBudget);
  call("start", {});
  lua_->clearDeadline();
  running_ = true;
}

void UnitLua::Stop() {
  if (!lua_) return;
  // Whatever runs now (a callback in a loop or asleep) ends, so that the lock comes free.
  lua_->interrupt();
  std::lock_guard lock(lock_);
  if (running_) {
    lua_->resume();
    lua_->setDeadline(std::chrono::steady_clock::now() + options_.stopBudget);
    call("stop", {});
    lua_->clearDeadline();
    running_ = false;
  }
  lua_->cancel();
}

void UnitLua::Destroy() {
  if (!lua_) return;
  lua_->cancel();
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->quit = true;
    inbox_->cv.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::map<uint64_t, Subscription> subscriptions;
  {
    std::lock_guard lock(lock_);
    subscriptions.swap(subscriptions_);
  }
  for (auto& [hash, s] : subscriptions) s.follower->UnSubscribe();
  std::lock_guard lock(lock_);
  lua_.reset();
}

void UnitLua::Inbox::push(const std::string& function, const std::string& value,
                          const Logger& log) {
  std::lock_guard lock(mu);
  if (quit) return;
  if (queue.size() >= kQueueLimit) {
    if (!overflowing) log.warn("script callbacks fall behind: values dropped");
    overflowing = true;
    return;
  }
  overflowing = false;
  queue.push_back({function, value});
  cv.notify_one();
}

void UnitLua::runCallbacks() {
  std::unique_lock queue(inbox_->mu);
  while (true) {
    inbox_->cv.wait(queue, [&] { return inbox_->quit || !inbox_->queue.empty(); });
    if (inbox_->quit) return;
    Call next = std::move(inbox_->queue.front());
    inbox_->queue.pop_front();
    queue.unlock();
    {
      std::lock_guard lock(lock_);
      call(next.function, {next.value});
    }
    queue.lock();
  }
}

int UnitLua::sleep(lua_State* L, int64_t ms) {
  ms = std::clamp<int64_t>(ms, 0, kLongestSleepMs);
  if (!lua_->sleep(std::chrono::milliseconds(ms))) lua_->checkStop(L);
  return 0;
}

int UnitLua::log(lua_State* L, LogLevel level) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  std::string_view text(s, n);
  if (level == LogLevel::info)
    log_.info(text);
  else if (level == LogLevel::warn)
    log_.warn(text);
  else
    log_.error(text);
  return 0;
}

// The parameters of the equipment named by the first two arguments (name, channel).
std::vector<parameter::ParameterPtr> UnitLua::named(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  std::string name(s, n);
  int64_t channel = static_cast<int64_t>(luaL_checkinteger(L, 2));
  std::vector<parameter::ParameterPtr> out;
  for (const auto& p : equipment_->Parameters())
    if (p->Name() == name && p->Channel() == channel) out.push_back(p);
  return out;
}

int UnitLua::getParamValue(lua_State* L) {
  for (const auto& p : named(L)) {
    auto v = p->Value();
    if (!v.value) continue;
    lua_pushnumber(L, static_cast<lua_Number>(*v.value));
    lua_pushnumber(L, static_cast<lua_Number>(v.deposit.value_or(0)));
    return 2;
  }
  return 0;
}

int UnitLua::setParamValue(lua_State* L) {
  auto targets = named(L);
  size_t n = 0;
  const char* s = luaL_checklstring(L, 3, &n);
  std::string value(s, n);
  int64_t now = rt_.clock.nowMs();
  for (const auto& p : targets) p->ReceiveValue(value, now, nullptr);
  return 0;
}

int UnitLua::subscribe(lua_State* L) {
  if (lua_gettop(L) < 7) return luaL_error(L, "требуется не менее 7 параметров");
  source::Record r = address(L);
  size_t n = 0;
  const char* s = luaL_checklstring(L, 7, &n);
  std::string function(s, n);
  uint64_t hash = hashOf(r);
  if (subscriptions_.count(hash)) return 0;
  auto follower = bus::VirtualParameter::New(rt_.bus, crypto::uuid4(), equipment_->GlobalId(),
                                             equipment_->Index(), log_);
  follower->SetSource(r);
  follower->SetReceiveValue([inbox = inbox_, function, log = log_](
                                const std::string& value, int64_t, const bus::ContextPtr&) {
    inbox->push(function, value, log);
  });
  if (!worker_.joinable()) worker_ = std::thread([this] { runCallbacks(); });
  subscriptions_[hash] = Subscription{follower, function};
  follower->Subscribe();
  return 0;
}

int UnitLua::unsubscribe(lua_State* L) {
  if (lua_gettop(L) < 6) return luaL_error(L, "требуется не менее 6 параметров");
  uint64_t hash = hashOf(address(L));
  auto it = subscriptions_.find(hash);
  if (it == subscriptions_.end()) return 0;
  auto follower = std::move(it->second.follower);
  subscriptions_.erase(it);
  follower->UnSubscribe();
  return 0;
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<UnitLua>(runtime, UnitLua::Options{});
}

}  // namespace klv::unitLua
