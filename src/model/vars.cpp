/*
 * Describes the settings of an equipment. Variable is the stored record, with JSON conversion and
 * typed readers of its raw value. Declaration is a setting an algorithm needs, with its default.
 * checkVariables turns declarations that are missing from a map into variables, and integerIn
 * reads a bounded integer with a fallback.
 */
#include "model/vars.hpp"

namespace klv::vars {

namespace {
// An empty Box is written as null.
Json optionalText(const Box<std::string>& v) {
  return v ? Json(*v) : Json();
}
}  // namespace

Json Variable::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = type;
  j["description"] = description;
  // Only the example fields can be null; every other field is always written with its value.
  j["example_url"] = optionalText(exampleUrl);
  j["example_text"] = optionalText(exampleText);
  j["min"] = min;
  j["max"] = max;
  j["value"] = value;
  j["hide"] = hide;
  j["secure"] = secure;
  j["read_only"] = readOnly;
  j["required"] = required;
  j["need_pin"] = needPin;
  return j;
}

Result<Variable> Variable::fromJson(const Json& j) {
  if (!j.is_object())
    return Error("json: cannot unmarshal " + json::typeName(j) + " into vars.Model");
  Variable v;
  json::Reader r(j, "vars.Model");
  r.read("name", v.name);
  r.read("type", v.type);
  r.read("description", v.description);
  std::optional<std::string> url, text;
  r.read("example_url", url);
  r.read("example_text", text);
  // Only present strings are stored, so a missing or null example stays empty.
  if (url) v.exampleUrl = std::move(*url);
  if (text) v.exampleText = std::move(*text);
  r.read("min", v.min);
  r.read("max", v.max);
  // value is kept as raw JSON of any type, and the typed readers decide how to use it later.
  r.readRaw("value", v.value);
  r.read("hide", v.hide);
  r.read("secure", v.secure);
  r.read("read_only", v.readOnly);
  r.read("required", v.required);
  r.read("need_pin", v.needPin);
  if (!r.ok()) return r.status().error();
  return v;
}

std::optional<double> Variable::number() const {
  return json::asDouble(value);
}

std::optional<std::string> Variable::text() const {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<bool> Variable::boolean() const {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

Variable Declaration::make() const {
  Variable v;
  v.name = name;
  v.type = type;
  v.description = description;
  if (exampleUrl) v.exampleUrl = *exampleUrl;
  if (exampleText) v.exampleText = *exampleText;
  v.min = min;
  v.max = max;
  v.value = value;
  v.hide = hide;
  v.secure = secure;
  v.readOnly = readOnly;
  v.required = required;
  v.needPin = needPin;
  return v;
}

bool checkVariables(Map& variables, const std::vector<Declaration>& declarations) {
  std::vector<Variable> added;
  for (const auto& d : declarations) {
    // Missing names are collected before any are inserted. A name that is declared twice and
    // absent is made twice, and the later declaration overwrites the earlier one.
    if (variables.find(d.name) == variables.end()) added.push_back(d.make());
  }
  for (auto& v : added) {
    std::string name = v.name;
    variables[name] = std::move(v);
  }
  // Existing entries are never overwritten, so the result only tells whether the map grew.
  return !added.empty();
}

Declaration Declaration::number(std::string name, std::string description, int64_t min, int64_t max,
                                int64_t value) {
  Declaration d;
  d.name = std::move(name);
  d.type = "number";
  d.description = std::move(description);
  d.min = min;
  d.max = max;
  d.value = value;
  return d;
}

Declaration Declaration::text(std::string name, std::string description, std::string value) {
  Declaration d;
  d.name = std::move(name);
  d.type = "string";
  d.description = std::move(description);
  d.value = std::move(value);
  return d;
}

int64_t integerIn(const std::optional<Variable>& v, int64_t min, int64_t max, int64_t fallback) {
  auto n = v ? v->number() : std::nullopt;
  // For example, with min 1 and max 10, a value of 3.7 gives 3, while 10.5 or a string value gives
  // the fallback. Truncation is toward zero, so -0.5 with min -1 gives 0.
  if (!n || *n < static_cast<double>(min) || *n > static_cast<double>(max)) return fallback;
  return static_cast<int64_t>(*n);
}

}  // namespace klv::vars
