#include "model/alarm_record.hpp"

namespace klv::alarm {

Levels::Levels(const std::vector<std::vector<int64_t>>& rows) {
  for (const auto& row : rows) {
    lengths_.push_back(static_cast<uint32_t>(row.size()));
    values_.insert(values_.end(), row.begin(), row.end());
  }
  values_.shrink_to_fit();
  lengths_.shrink_to_fit();
}

size_t Levels::offsets(size_t row) const {
  size_t offset = 0;
  for (size_t i = 0; i < row; ++i) offset += lengths_[i];
  return offset;
}

std::vector<std::vector<int64_t>> Levels::toRows() const {
  std::vector<std::vector<int64_t>> out;
  size_t offset = 0;
  for (uint32_t n : lengths_) {
    out.emplace_back(values_.begin() + static_cast<long>(offset),
                     values_.begin() + static_cast<long>(offset + n));
    offset += n;
  }
  return out;
}

Json Record::toJson() const {
  Json j = Json::object();
  j["active"] = active;
  j["resetDelay"] = resetDelay;
  j["delta"] = delta;
  if (levels) {
    Json l = Json::array();
    for (const auto& row : levels->toRows()) l.push_back(Json(row));
    j["levels"] = std::move(l);
  } else {
    j["levels"] = nullptr;
  }
  return j;
}

Result<Record> Record::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into alarm.Model");
  Record rec;
  json::Reader r(j, "alarm.Model");
  r.read("active", rec.active);
  r.read("resetDelay", rec.resetDelay);
  r.read("delta", rec.delta);
  if (!r.ok()) return r.status().error();
  if (const Json* l = r.find("levels"); l && !l->is_null()) {
    if (!l->is_array()) return Error("json: cannot unmarshal " + json::typeName(*l) + " into field alarm.Model.levels");
    std::vector<std::vector<int64_t>> levels;
    for (const auto& row : *l) {
      std::vector<int64_t> cells;
      if (row.is_array()) {
        for (const auto& c : row) {
          auto v = json::asInt64(c);
          if (!v) return Error("json: cannot unmarshal " + json::typeName(c) + " into field alarm.Model.levels of type int64");
          cells.push_back(*v);
        }
      } else if (!row.is_null()) {
        return Error("json: cannot unmarshal " + json::typeName(row) + " into field alarm.Model.levels of type []int64");
      }
      levels.push_back(std::move(cells));
    }
    rec.levels = Levels(levels);
  }
  return rec;
}

}  // namespace klv::alarm
