/*
 * Builds the service Config from built-in defaults, then an optional configuration file, then
 * KLV_* environment variables, each overriding the one before. Every setting is a Field in the
 * table from fields(), holding its path, its kind, whether it is required, and functions to set
 * it, test it for zero and fill its default. A file is parsed as TOML, JSON or YAML into one JSON
 * tree. applyFile and applyEnvironment both walk the same table and convert each value found to
 * the field's kind, and the first bad value fails the whole load. loadOnce finally rejects
 * required fields that end up zero.
 */
#include "host/config_loader.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace klv::config {

namespace {

// The kind a value is converted to before set() runs; set() relies on that conversion having
// succeeded.
enum class Kind { boolean, unsignedInt, signedInt, text };

// path is the member path in the file tree, and joined with "_" it also forms the environment
// variable name.
struct Field {
  std::vector<std::string> path;
  Kind kind;
  bool required;
  std::function<void(Config&, const Json&)> set;  // value already converted to the kind
  // Consulted only for required fields, after every source has been applied.
  std::function<bool(const Config&)> isZero;
  // Runs once on the zeroed Config, before the file and the environment are read.
  std::function<void(Config&)> applyDefault;
};

// For plain members the default replaces only a value equal to T{}: Threads 0 becomes 5, while
// Threads 8 stays 8.
template <class T>
Field field(std::vector<std::string> path, Kind kind, bool required, T Config::*member, T def) {
  return Field{std::move(path),
               kind,
               required,
               [member](Config& c, const Json& v) { c.*member = v.get<T>(); },
               [member](const Config& c) { return c.*member == T{}; },
               [member, def](Config& c) {
                 if (c.*member == T{}) c.*member = def;
               }};
}

// The list order is the order in which values are applied, and so decides which bad value is
// reported first; only Threads and Directory are required.
std::vector<Field> fields() {
  std::vector<Field> f;
  f.push_back(field<bool>({"Debug"}, Kind::boolean, false, &Config::Debug, false));
  f.push_back(field<uint64_t>({"Threads"}, Kind::unsignedInt, true, &Config::Threads, 5));
  f.push_back(field<std::string>({"Directory"}, Kind::text, true, &Config::Directory, "configs"));
  f.push_back(field<std::string>({"Remote"}, Kind::text, false, &Config::Remote, ""));
  // Its default of true turns the zeroed false into true, so only a file or a variable can switch
  // log files off.
  f.push_back(field<bool>({"UseLogFile"}, Kind::boolean, false, &Config::UseLogFile, true));
  f.push_back(field<bool>({"Emergency"}, Kind::boolean, false, &Config::Emergency, false));
  // The Consul address and token have no default and stay empty unless a source sets them.
  f.push_back(Field{{"Consul", "Addr"},
                    Kind::text,
                    false,
                    [](Config& c, const Json& v) { c.Consul.Addr = v.get<std::string>(); },
                    [](const Config& c) { return c.Consul.Addr.empty(); },
                    [](Config&) {}});
  f.push_back(Field{{"Consul", "Token"},
                    Kind::text,
                    false,
                    [](Config& c, const Json& v) { c.Consul.Token = v.get<std::string>(); },
                    [](const Config& c) { return c.Consul.Token.empty(); },
                    [](Config&) {}});
  // The three Consul timeouts, read as seconds by Client::Timeouts, replace a zero or negative
  // value with their default, while isZero tests only for zero.
  for (auto [name, member, def] :
       {std::tuple{"ConnectTimeout", &decltype(Config::Consul)::ConnectTimeout, int64_t{5}},
        std::tuple{"Timeout", &decltype(Config::Consul)::Timeout, int64_t{30}},
        std::tuple{"ShutdownWait", &decltype(Config::Consul)::ShutdownWait, int64_t{10}}}) {
    f.push_back(Field{{"Consul", name},
                      Kind::signedInt,
                      false,
                      [member](Config& c, const Json& v) { c.Consul.*member = v.get<int64_t>(); },
                      [member](const Config& c) { return c.Consul.*member == 0; },
                      [member, def](Config& c) {
                        if (c.Consul.*member <= 0) c.Consul.*member = def;
                      }});
  }
  f.push_back(Field{{"Logs", "MaxSize"},
                    Kind::signedInt,
                    false,
                    [](Config& c, const Json& v) { c.Logs.MaxSize = v.get<int64_t>(); },
                    [](const Config& c) { return c.Logs.MaxSize == 0; },
                    [](Config& c) {
                      // Log size and age default to 1 and 100 when they are zero.
                      if (c.Logs.MaxSize == 0) c.Logs.MaxSize = 1;
                    }});
  f.push_back(Field{{"Logs", "MaxAge"},
                    Kind::signedInt,
                    false,
                    [](Config& c, const Json& v) { c.Logs.MaxAge = v.get<int64_t>(); },
                    [](const Config& c) { return c.Logs.MaxAge == 0; },
                    [](Config& c) {
                      if (c.Logs.MaxAge == 0) c.Logs.MaxAge = 100;
                    }});
  f.push_back(field<std::string>({"Diagnostics"}, Kind::text, false, &Config::Diagnostics,
                                 "127.0.0.1:8090"));
  f.push_back(
      field<std::string>({"Metrics"}, Kind::text, false, &Config::Metrics, "127.0.0.1:9464"));
  // 4 << 20 is 4 MiB; RequestQueueBytes and MaxTransferSize default to 16 << 20, which is 16 MiB.
  f.push_back(field<uint64_t>({"MaxRequestSize"}, Kind::unsignedInt, false, &Config::MaxRequestSize,
                              uint64_t{4} << 20));
  f.push_back(field<uint64_t>({"RequestQueueBytes"}, Kind::unsignedInt, false,
                              &Config::RequestQueueBytes, uint64_t{16} << 20));
  // A default of 0 makes applyDefault leave the zeroed value as it is.
  f.push_back(field<uint64_t>({"FieldThreads"}, Kind::unsignedInt, false, &Config::FieldThreads,
                              uint64_t{0}));
  f.push_back(field<std::string>({"CollectUrl"}, Kind::text, false, &Config::CollectUrl, ""));
  f.push_back(field<std::string>({"UpdateUrl"}, Kind::text, false, &Config::UpdateUrl, ""));
  f.push_back(field<std::string>({"DsnHostFrom"}, Kind::text, false, &Config::DsnHostFrom, ""));
  f.push_back(field<std::string>({"DsnHostTo"}, Kind::text, false, &Config::DsnHostTo, ""));
  f.push_back(field<uint64_t>({"LuaMemoryLimit"}, Kind::unsignedInt, false, &Config::LuaMemoryLimit,
                              uint64_t{64}));
  f.push_back(
      field<bool>({"RequireEnciphered"}, Kind::boolean, false, &Config::RequireEnciphered, false));
  f.push_back(field<uint64_t>({"HttpTimeout"}, Kind::unsignedInt, false, &Config::HttpTimeout,
                              uint64_t{600}));
  f.push_back(field<uint64_t>({"HttpLowSpeedLimit"}, Kind::unsignedInt, false,
                              &Config::HttpLowSpeedLimit, uint64_t{512}));
  f.push_back(field<uint64_t>({"HttpLowSpeedTime"}, Kind::unsignedInt, false,
                              &Config::HttpLowSpeedTime, uint64_t{30}));
  f.push_back(field<uint64_t>({"MaxTransferSize"}, Kind::unsignedInt, false,
                              &Config::MaxTransferSize, uint64_t{16} << 20));
  return f;
}

// For example, {"Consul", "Timeout"} gives "Consul.Timeout" for messages and, with "_", the
// variable name KLV_Consul_Timeout.
std::string joined(const std::vector<std::string>& path, const char* sep) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += sep;
    out += path[i];
  }
  return out;
}

// A scalar written as text (environment, YAML) read as a YAML scalar of the field's kind.
Result<Json> fromScalarText(const std::string& text, Kind kind, const std::string& name) {
  // Loads the text as a one-scalar YAML document so that numbers and booleans follow YAML's rules;
  // any yaml-cpp failure becomes an error naming the field and the text.
  try {
    YAML::Node node = YAML::Load(text);
    switch (kind) {
      case Kind::boolean:
        return Json(node.as<bool>());
      case Kind::unsignedInt: {
        std::string s(strings::trim(text));
        // A leading minus is refused for unsigned fields before any conversion, so " -5" is an
        // error rather than a number.
        if (!s.empty() && s[0] == '-') throw YAML::Exception(YAML::Mark::null_mark(), "negative");
        return Json(node.as<uint64_t>());
      }
      case Kind::signedInt:
        return Json(node.as<int64_t>());
      case Kind::text:
        // Text fields return the text exactly as given, not the YAML value parsed from it.
        return Json(text);
    }
  } catch (const YAML::Exception& e) {
    return Error("config: cannot parse " + name + " from \"" + text + "\": " + e.what());
  }
  // Reached only for a kind outside the enumeration.
  return Error("config: bad kind");
}

// For values already typed by JSON or TOML there is no parsing of text into numbers, so Threads =
// "5" in TOML is an error while Threads = 5 passes.
Result<Json> convert(const Json& v, Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::boolean:
      if (v.is_boolean()) return v;
      break;
    case Kind::unsignedInt:
      // Non-negative integers become unsigned; the second test keeps unsigned JSON numbers that
      // the first test does not accept.
      if (auto i = json::asInt64(v); i && *i >= 0) return Json(static_cast<uint64_t>(*i));
      if (v.is_number_unsigned()) return v;
      break;
    case Kind::signedInt:
      if (auto i = json::asInt64(v)) return Json(*i);
      break;
    case Kind::text:
      if (v.is_string()) return v;
      break;
  }
  return Error("config: " + name + ": unexpected " + json::typeName(v));
}

// Converts a TOML tree to JSON; values of any other TOML type, such as dates, become null, which
// applyFile treats as absent.
Json fromToml(const toml::node& node) {
  if (auto* t = node.as_table()) {
    Json j = Json::object();
    for (auto&& [k, v] : *t) j[std::string(k.str())] = fromToml(v);
    return j;
  }
  if (auto* a = node.as_array()) {
    Json j = Json::array();
    for (auto&& v : *a) j.push_back(fromToml(v));
    return j;
  }
  if (node.is_boolean()) return Json(*node.value<bool>());
  if (node.is_integer()) return Json(*node.value<int64_t>());
  if (node.is_floating_point()) return Json(*node.value<double>());
  if (node.is_string()) return Json(*node.value<std::string>());
  return Json();
}

// YAML scalars stay text here and are read by the field's kind later.
Json fromYaml(const YAML::Node& node) {
  if (node.IsMap()) {
    Json j = Json::object();
    for (auto it = node.begin(); it != node.end(); ++it)
      j[it->first.as<std::string>()] = fromYaml(it->second);
    return j;
  }
  if (node.IsSequence()) {
    Json j = Json::array();
    for (auto it = node.begin(); it != node.end(); ++it) j.push_back(fromYaml(*it));
    return j;
  }
  if (node.IsScalar()) return Json(node.Scalar());
  // Null and other nodes that are neither maps, sequences nor scalars become JSON null, which is
  // skipped as absent.
  return Json();
}

// yaml marks a tree whose scalars are still text and whose keys are looked up in lower case.
struct FileTree {
  Json tree;
  bool yaml = false;
};

Result<FileTree> parseToml(const std::string& text) {
  try {
    return FileTree{fromToml(toml::parse(text)), false};
  } catch (const toml::parse_error& e) {
    return Error(std::string("config file: ") + std::string(e.description()));
  }
}

Result<FileTree> parseJson(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return Error("config file: " + doc.message());
  if (!doc->is_object()) return Error("config file: not an object");
  return FileTree{std::move(*doc), false};
}

Result<FileTree> parseYaml(const std::string& text) {
  try {
    YAML::Node node = YAML::Load(text);
    // An empty document loads as null and is taken as an empty mapping; any other top level that
    // is not a mapping is an error.
    if (!node.IsMap() && !node.IsNull()) return Error("config file: not a mapping");
    return FileTree{node.IsNull() ? Json::object() : fromYaml(node), true};
  } catch (const YAML::Exception& e) {
    return Error(std::string("config file: ") + e.what());
  }
}

// The extension, in any case, picks the syntax; with no known extension TOML, then JSON, then YAML
// is tried, and a total failure reports YAML's error.
Result<FileTree> parseFile(const std::string& path, const std::string& text) {
  std::string ext = strings::lower(std::filesystem::path(path).extension().string());
  if (ext == ".yaml" || ext == ".yml") return parseYaml(text);
  if (ext == ".toml") return parseToml(text);
  if (ext == ".json") return parseJson(text);
  if (auto t = parseToml(text)) return t;
  if (auto j = parseJson(text)) return j;
  return parseYaml(text);
}

// Follows the field's path one member at a time; a missing member, or a non-object along the way,
// means the field is absent.
const Json* lookup(const FileTree& file, const std::vector<std::string>& path) {
  const Json* node = &file.tree;
  for (const auto& part : path) {
    if (!node->is_object()) return nullptr;
    if (file.yaml) {
      // YAML keys match only in lower case.
      auto it = node->find(strings::lower(part));
      if (it == node->end()) return nullptr;
      node = &*it;
    } else {
      node = json::member(*node, part);
      if (!node) return nullptr;
    }
  }
  return node;
}

// Absent or null values leave the earlier value in place, and the first value that fails to
// convert ends the load with its error, leaving later fields unapplied.
Status applyFile(Config& c, const FileTree& file, const std::vector<Field>& list) {
  for (const auto& f : list) {
    const Json* v = lookup(file, f.path);
    if (!v || v->is_null()) continue;
    std::string name = joined(f.path, ".");
    // YAML scalars arrive as text and are read by the field's kind, while JSON and TOML values are
    // checked against their own type.
    Result<Json> converted = file.yaml && v->is_string()
                                 ? fromScalarText(v->get<std::string>(), f.kind, name)
                                 : convert(*v, f.kind, name);
    if (!converted) return converted.error();
    f.set(c, *converted);
  }
  return {};
}

// For each field, tries KLV_ plus the path joined with "_" as written, then the same name in upper
// case (KLV_Consul_Timeout, then KLV_CONSUL_TIMEOUT); an unset or empty variable leaves the field
// alone.
Status applyEnvironment(Config& c, const Environment& env, const std::vector<Field>& list) {
  for (const auto& f : list) {
    std::string name = "KLV_" + joined(f.path, "_");
    std::optional<std::string> value;
    for (const std::string& candidate : {name, strings::upper(name)}) {
      auto v = env(candidate);
      if (v && !v->empty()) {
        value = v;
        name = candidate;  // errors name the variable that was read
        break;
      }
    }
    if (!value) continue;
    if (f.kind == Kind::boolean) {
      std::string lower = strings::lower(*value);
      // Environment booleans are false only for 0, f or false in any case; any other nonempty
      // text, such as "no", sets true.
      f.set(c, Json(!(lower == "0" || lower == "f" || lower == "false")));
      continue;
    }
    auto converted = fromScalarText(*value, f.kind, name);
    if (!converted) return converted.error();
    f.set(c, *converted);
  }
  return {};
}

Result<Config> loadOnce(const Environment& env, const FileTree* file) {
  auto list = fields();
  Config c;
  // Start from zero so that "required" can tell an explicit zero from a default.
  c.Threads = 0;
  c.Directory.clear();
  c.UseLogFile = false;
  c.Logs.MaxSize = 0;
  c.Logs.MaxAge = 0;
  c.Consul.ConnectTimeout = 0;
  c.Consul.Timeout = 0;
  c.Consul.ShutdownWait = 0;
  c.Diagnostics.clear();
  c.MaxRequestSize = 0;
  c.RequestQueueBytes = 0;
  for (const auto& f : list) f.applyDefault(c);
  if (file) {
    if (auto st = applyFile(c, *file, list); !st) return st.error();
  }
  if (auto st = applyEnvironment(c, env, list); !st) return st.error();
  for (const auto& f : list) {
    // Defaults have already filled Threads and Directory, so this fails only when a file sets one
    // of them to zero or empty, or a variable sets Threads to zero.
    if (f.required && f.isZero(c)) return Error(f.path.back() + " is required, but blank");
  }
  // An UpdateUrl that is not https:// does not stop the service: the service runs without
  // updates and says so once it logs (model::SelfUpdate).
  if (c.LuaMemoryLimit == 0) c.LuaMemoryLimit = 64;
  return c;
}

}  // namespace

// A variable set to an empty string yields an empty string, which applyEnvironment treats like an
// unset one.
Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// The result without a file is built first and returned as it is when KLV_SECRET_FILE is unset or
// empty.
Result<Config> Load(const Environment& env, std::ostream& out) {
  auto plain = loadOnce(env, nullptr);
  auto secret = env("KLV_SECRET_FILE");
  if (!secret || secret->empty()) return plain;
  auto text = files::read(*secret);
  // A file that cannot be read is reported on out, and the configuration is built without it; a
  // file that reads but does not parse fails the load instead.
  if (!text) {
    out << "Failed to find configuration " << *secret << std::endl;
    return loadOnce(env, nullptr);
  }
  return LoadText(env, *secret, *text);
}

Result<Config> LoadText(const Environment& env, const std::string& name, const std::string& text) {
  // name is used only to choose the syntax by its extension.
  auto file = parseFile(name, text);
  if (!file) return file.error();
  return loadOnce(env, &*file);
}

}  // namespace klv::config
