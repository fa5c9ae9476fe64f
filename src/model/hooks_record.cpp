/*
 * Converts hook tables to and from JSON. A missing table is written as null, and a null or absent
 * table reads back as no table, while an empty array stays an empty table.
 */
#include "model/hooks_record.hpp"

namespace klv::hooks {

Json Item::toJson() const {
  Json j = Json::object();
  j["min"] = min;
  j["max"] = max;
  j["delay"] = delay;
  j["request"] = request;
  return j;
}

Json Record::toJson() const {
  Json j = Json::object();
  j["delta"] = delta;
  if (table) {
    Json t = Json::array();
    for (const auto& item : *table) t.push_back(item.toJson());
    j["table"] = std::move(t);
  } else {
    j["table"] = nullptr;
  }
  return j;
}

Result<Record> Record::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into hooks.Model");
  Record rec;
  json::Reader r(j, "hooks.Model");
  r.read("delta", rec.delta);
  if (!r.ok()) return r.status().error();
  if (const Json* t = r.find("table"); t && !t->is_null()) {
    if (!t->is_array()) return Error("json: cannot unmarshal " + json::typeName(*t) + " into field hooks.Model.table");
    std::vector<Item> items;
    // Any element that fails to read fails the whole record, so no partial table is kept.
    for (const auto& e : *t) {
      if (!e.is_object()) return Error("json: cannot unmarshal " + json::typeName(e) + " into hooks.Item");
      Item item;
      json::Reader ir(e, "hooks.Item");
      ir.read("min", item.min);
      ir.read("max", item.max);
      ir.read("delay", item.delay);
      ir.read("request", item.request);
      // The reader collects failures across the four reads and is checked once, after them.
      if (!ir.ok()) return ir.status().error();
      items.push_back(std::move(item));
    }
    rec.table = std::move(items);
  }
  return rec;
}

}  // namespace klv::hooks
