// The `json` module of scripts. Lua errors are C++ exceptions in this build, so values held here
// are released when a script error unwinds through.
#include <cmath>
#include <string>

#include "platform/json.hpp"
#include "units/unit_lua/interpreter.hpp"

namespace klv::lua {

namespace {

constexpr int kMaxDepth = 100;

Json toJson(lua_State* L, int index, int depth);

bool arrayLength(lua_State* L, int index, size_t* length) {
  size_t count = 0;
  double largest = 0;
  bool array = true;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    lua_pop(L, 1);
    ++count;
    if (lua_type(L, -1) != LUA_TNUMBER) {
      array = false;
      continue;
    }
    double k = lua_tonumber(L, -1);
    if (k < 1 || k != std::floor(k)) array = false;
    largest = std::max(largest, k);
  }
  *length = count;
  return array && count > 0 && largest == static_cast<double>(count);
}

Json tableToJson(lua_State* L, int index, int depth) {
  size_t length = 0;
  if (arrayLength(L, index, &length)) {
    Json out = Json::array();
    for (size_t i = 1; i <= length; ++i) {
      lua_rawgeti(L, index, static_cast<int>(i));
      out.push_back(toJson(L, lua_gettop(L), depth + 1));
      lua_pop(L, 1);
    }
    return out;
  }
  Json out = Json::object();
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string key;
    if (lua_type(L, -2) == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -2, &n);
      key.assign(s, n);
    } else if (lua_type(L, -2) == LUA_TNUMBER) {
      key = json::formatNumber(lua_tonumber(L, -2));
    } else {
      luaL_error(L, "json.encode: a table key must be a string or a number, not %s",
                 luaL_typename(L, -2));
    }
    out[key] = toJson(L, lua_gettop(L), depth + 1);
    lua_pop(L, 1);
  }
  return out;
}

Json toJson(lua_State* L, int index, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "json.encode: nested too deep (a table holding itself?)");
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return nullptr;
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) != 0;
    case LUA_TNUMBER: {
      double v = lua_tonumber(L, index);
      if (!std::isfinite(v)) luaL_error(L, "json.encode: cannot encode NaN or infinity");
      if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
      return v;
    }
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, index, &n);
      return std::string(s, n);
    }
    case LUA_TTABLE:
      luaL_checkstack(L, 4, "json.encode: nested too deep");
      return tableToJson(L, index, depth);
    default:
      luaL_error(L, "json.encode: cannot encode a %s", luaL_typename(L, index));
  }
  return nullptr;
}

void push(lua_State* L, const Json& v) {
  luaL_checkstack(L, 4, "json.decode: nested too deep");
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      lua_pushnil(L);
      break;
    case Json::value_t::boolean:
      lua_pushboolean(L, v.get<bool>());
      break;
    case Json::value_t::number_integer:
      lua_pushnumber(L, static_cast<lua_Number>(v.get<int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      lua_pushnumber(L, static_cast<lua_Number>(v.get<uint64_t>()));
      break;
    case Json::value_t::number_float:
      lua_pushnumber(L, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case Json::value_t::array: {
      lua_createtable(L, static_cast<int>(v.size()), 0);
      int i = 0;
      for (const auto& item : v) {
        push(L, item);
        lua_rawseti(L, -2, ++i);
      }
      break;
    }
    case Json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(v.size()));
      for (const auto& [key, item] : v.items()) {
        lua_pushlstring(L, key.data(), key.size());
        push(L, item);
        lua_rawset(L, -3);
      }
      break;
    }
    case Json::value_t::binary:
      lua_pushnil(L);
      break;
  }
}

int encode(lua_State* L) {
  luaL_checkany(L, 1);
  std::string text = json::dump(toJson(L, 1, 0));
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int decode(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  auto doc = json::parse(std::string_view(s, n));
  if (!doc) return luaL_error(L, "json.decode: %s", doc.message().c_str());
  push(L, *doc);
  return 1;
}

const luaL_Reg kFunctions[] = {{"encode", encode}, {"decode", decode}, {nullptr, nullptr}};

}  // namespace

void openJson(Interpreter& interpreter) {
  interpreter.preload("json", kFunctions, &interpreter);
}

}  // namespace klv::lua
