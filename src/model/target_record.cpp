/*
 * Converts target records to and from JSON, writing absent limits as null and reading a null back
 * as absent. Reading rejects a non-object and treats a missing or null vars as having no limits.
 * Errors from the vars reader are returned before those of the outer reader.
 */
#include "model/target_record.hpp"

namespace klv::target {

namespace {
Json optionalInt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }
}  // namespace

Json Limits::toJson() const {
  Json j = Json::object();
  j["stepMin"] = optionalInt(stepMin);
  j["stepMax"] = optionalInt(stepMax);
  j["valueMin"] = optionalInt(valueMin);
  j["valueMax"] = optionalInt(valueMax);
  // The default limit is stored under the key "default", not under its field name.
  j["default"] = optionalInt(defaultValue);
  return j;
}

Json Record::toJson() const {
  Json j = Json::object();
  j["value"] = value;
  j["formula"] = formula;
  j["vars"] = vars.toJson();
  return j;
}

Result<Record> Record::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into target.Model");
  Record rec;
  json::Reader r(j, "target.Model");
  r.read("value", rec.value);
  r.read("formula", rec.formula);
  if (const Json* v = r.find("vars"); v && !v->is_null()) {
    if (!v->is_object()) return Error("json: cannot unmarshal " + json::typeName(*v) + " into field target.Model.vars");
    json::Reader vr(*v, "target.Vars");
    vr.read("stepMin", rec.vars.stepMin);
    vr.read("stepMax", rec.vars.stepMax);
    vr.read("valueMin", rec.vars.valueMin);
    vr.read("valueMax", rec.vars.valueMax);
    vr.read("default", rec.vars.defaultValue);
    if (!vr.ok()) return vr.status().error();
  }
  if (!r.ok()) return r.status().error();
  return rec;
}

}  // namespace klv::target
