/*
 * Converts automation records to and from JSON. toJson writes flow as an array of op/arg objects,
 * or null, plus flowNum, execute and timing. fromJson reads them back, reports type mismatches as
 * json unmarshal errors, and leaves flow unset when it is null or absent.
 */
#include "model/automation_record.hpp"

namespace klv::automation {

Json Step::toJson() const {
  Json j = Json::object();
  j["op"] = op;
  j["arg"] = arg;
  return j;
}

Json Record::toJson() const {
  Json j = Json::object();
  if (flow) {
    Json steps = Json::array();
    for (const auto& s : *flow) steps.push_back(s.toJson());
    j["flow"] = std::move(steps);
  } else {
    // Null keeps an absent flow apart from an empty one.
    j["flow"] = nullptr;
  }
  j["flowNum"] = flowNum;
  j["execute"] = execute;
  j["timing"] = timing;
  return j;
}

Result<Record> Record::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into automation.Model");
  Record rec;
  json::Reader r(j, "automation.Model");
  r.read("flowNum", rec.flowNum);
  r.read("execute", rec.execute);
  r.read("timing", rec.timing);
  if (!r.ok()) return r.status().error();
  if (const Json* f = r.find("flow"); f && !f->is_null()) {
    if (!f->is_array()) return Error("json: cannot unmarshal " + json::typeName(*f) + " into field automation.Model.flow");
    std::vector<Step> steps;
    for (const auto& e : *f) {
      if (!e.is_object()) return Error("json: cannot unmarshal " + json::typeName(e) + " into automation.Step");
      Step s;
      json::Reader sr(e, "automation.Step");
      sr.read("op", s.op);
      // The argument is kept as raw JSON of any type; execute judges it later.
      sr.readRaw("arg", s.arg);
      if (!sr.ok()) return sr.status().error();
      steps.push_back(std::move(s));
    }
    rec.flow = std::move(steps);
  }
  return rec;
}

}  // namespace klv::automation
