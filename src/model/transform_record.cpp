/*
 * Holds a transform's stored form, keeping shift and coeff inline. The rarer file, table and
 * replacement list sit behind a shared pointer that copies share until one of them changes. When
 * no Extra exists, the getters return references to static empty optionals, and clearing an absent
 * field allocates nothing. toJson leaves out a zero coeff and any absent optional field; fromJson
 * checks the table and list shapes before storing them.
 */
#include "model/transform_record.hpp"

namespace klv::transform {

namespace {
// These are namespace-scope statics because the getters return references to them that must
// outlive any call.
const std::optional<std::string> kNoFile;
const std::optional<Table> kNoTable;
const std::optional<Json> kNoReplace;
}  // namespace

const std::optional<std::string>& Record::file() const { return extra_ ? extra_->file : kNoFile; }
const std::optional<Table>& Record::table() const { return extra_ ? extra_->table : kNoTable; }
const std::optional<Json>& Record::replace() const {
  return extra_ ? extra_->replace : kNoReplace;
}

Record::Extra& Record::extra() {
  // Copies share the parts; a change makes this record's own copy first.
  auto own = extra_ ? std::make_shared<Extra>(*extra_) : std::make_shared<Extra>();
  Extra& ref = *own;
  extra_ = std::move(own);
  return ref;
}

void Record::setFile(std::optional<std::string> v) {
  // Clearing a field that was never set keeps the record free of any Extra.
  if (!v && !extra_) return;
  extra().file = std::move(v);
}
void Record::setTable(std::optional<Table> v) {
  if (!v && !extra_) return;
  extra().table = std::move(v);
}
void Record::setReplace(std::optional<Json> v) {
  if (!v && !extra_) return;
  extra().replace = std::move(v);
}

Json Record::toJson() const {
  Json j = Json::object();
  j["shift"] = shift;
  if (coeff != 0) j["coeff"] = coeff;
  if (file()) j["file"] = *file();
  if (table()) {
    Json t = Json::array();
    for (const auto& row : *table()) t.push_back(Json(row));
    j["table"] = std::move(t);
  }
  if (replace()) j["replace"] = *replace();
  return j;
}

Result<Record> Record::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into transform.Model");
  Record rec;
  json::Reader r(j, "transform.Model");
  r.read("shift", rec.shift);
  r.read("coeff", rec.coeff);
  std::optional<std::string> file;
  r.read("file", file);
  rec.setFile(std::move(file));
  if (const Json* t = r.find("table"); t && !t->is_null()) {
    if (!t->is_array()) return Error("json: cannot unmarshal " + json::typeName(*t) + " into field transform.Model.table");
    Table table;
    for (const auto& row : *t) {
      // A null row becomes an empty row; build then counts it as too short and marks the whole
      // table unusable.
      if (!row.is_array() && !row.is_null()) return Error("json: cannot unmarshal " + json::typeName(row) + " into table row");
      std::vector<double> cells;
      if (row.is_array()) {
        for (const auto& c : row) {
          if (!c.is_number()) return Error("json: cannot unmarshal " + json::typeName(c) + " into table cell");
          cells.push_back(c.get<double>());
        }
      }
      table.push_back(std::move(cells));
    }
    rec.setTable(std::move(table));
  }
  if (const Json* rp = r.find("replace"); rp && !rp->is_null()) {
    if (!rp->is_array()) return Error("json: cannot unmarshal " + json::typeName(*rp) + " into field transform.Model.replace");
    // The list is stored raw without checking its elements: build skips malformed pairs and Check
    // reports them.
    rec.setReplace(*rp);
  }
  if (!r.ok()) return r.status().error();
  return rec;
}

}  // namespace klv::transform
