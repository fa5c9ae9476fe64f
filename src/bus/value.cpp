/*
 * Converts the published parameter record to and from its short-keyed JSON form, and builds that
 * record from what a parameter keeps. Optional fields are written only when present and target
 * flags only when non-empty. Name, channel, alarm flag, version and the last key are always
 * written.
 */
#include "bus/value.hpp"

namespace klv::types {

Json Value::toJson() const {
  Json j = Json::object();
  j["cP"] = name;
  j["ch"] = channel;
  if (value) j["vL"] = *value;
  if (deposit) j["tD"] = *deposit;
  if (changed) j["tC"] = *changed;
  if (alarmStart) j["tA"] = *alarmStart;
  j["iA"] = alarm;
  if (level) j["aL"] = *level;
  j["pz"] = version;
  if (!targetFlags.empty()) j["tgF"] = targetFlags;
  if (label) j["lt"] = *label;
  j["tL"] = reserved;
  return j;
}

Result<Value> Value::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into Value");
  Value v;
  json::Reader r(j, "Value");
  r.read("cP", v.name);
  r.read("ch", v.channel);
  r.read("vL", v.value);
  r.read("tD", v.deposit);
  r.read("tC", v.changed);
  r.read("tA", v.alarmStart);
  r.read("iA", v.alarm);
  r.read("aL", v.level);
  r.read("pz", v.version);
  r.read("tgF", v.targetFlags);
  std::optional<std::string> label;
  r.read("lt", label);
  v.label = label;
  r.read("tL", v.reserved);
  // Each read above runs before this check, so a failure in any of them is reported only here.
  if (!r.ok()) return r.status().error();
  return v;
}

// Version, target flags, label and reserved keep their defaults here. The two reference fields are
// copied even though toJson never writes them.
Value State::toValue(const std::string& name, int64_t channel) const {
  Value v;
  v.name = name;
  v.channel = channel;
  v.value = value;
  v.deposit = deposit;
  v.changed = changed;
  v.alarmStart = alarmStart;
  v.alarm = alarm;
  v.level = level;
  v.lastChangedValue = lastChangedValue;
  v.lastPublished = lastPublished;
  return v;
}

Json Attribute::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["description"] = description;
  j["required"] = required;
  return j;
}

}  // namespace klv::types
