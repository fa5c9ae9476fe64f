/*
 * Packs a table of int64 rows into one array: the row count, then the 32-bit row lengths two to a
 * word, then the numbers in row order. It also converts alarm records to and from JSON. Offsets
 * are recomputed from the lengths on each access, so at() and rowSize calls walk the rows before
 * the one asked for.
 */
#include "model/alarm_record.hpp"

#include <algorithm>

namespace klv::alarm {

Levels::Levels(const std::vector<std::vector<int64_t>>& rows) {
  // With no rows, data_ stays null, which rows() reports as 0.
  if (rows.empty()) return;
  // For rows of lengths 3, 3 and 2, the header is 1 + 2 = 3 words and the total is 11. data_[1]
  // holds 3 in its low half and 3 in its high half, and data_[2] holds 2.
  size_t header = 1 + (rows.size() + 1) / 2;
  size_t total = header;
  for (const auto& row : rows) total += row.size();
  // make_unique value-initialises the array, so the length words start at zero and can be OR'ed
  // into.
  data_ = std::make_unique<int64_t[]>(total);
  data_[0] = static_cast<int64_t>(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    auto word = static_cast<uint64_t>(data_[1 + r / 2]);
    // Even rows take the low 32 bits and odd rows the high 32 bits; a length is cut to 32 bits.
    word |= static_cast<uint64_t>(static_cast<uint32_t>(rows[r].size())) << (32 * (r % 2));
    data_[1 + r / 2] = static_cast<int64_t>(word);
  }
  size_t o = header;
  for (const auto& row : rows) {
    for (int64_t v : row) data_[o++] = v;
  }
}

Levels::Levels(const Levels& o) {
  if (!o.data_) return;
  size_t n = o.words();
  data_ = std::make_unique<int64_t[]>(n);
  std::copy(o.data_.get(), o.data_.get() + n, data_.get());
}

Levels& Levels::operator=(const Levels& o) {
  if (this != &o) {
    // Copying before the move means a failed allocation leaves this table unchanged.
    Levels copy(o);
    data_ = std::move(copy.data_);
  }
  return *this;
}

size_t Levels::rowSize(size_t row) const {
  auto word = static_cast<uint64_t>(data_[1 + row / 2]);
  return static_cast<uint32_t>(word >> (32 * (row % 2)));
}

size_t Levels::offset(size_t row) const {
  size_t offset = 1 + (rows() + 1) / 2;
  for (size_t i = 0; i < row; ++i) offset += rowSize(i);
  return offset;
}

size_t Levels::words() const { return rows() == 0 ? 1 : offset(rows()); }

std::vector<std::vector<int64_t>> Levels::toRows() const {
  std::vector<std::vector<int64_t>> out;
  for (size_t r = 0; r < rows(); ++r) {
    size_t o = offset(r);
    out.emplace_back(data_.get() + o, data_.get() + o + rowSize(r));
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
    // nullopt is written as null and an empty table as [], and fromJson restores each of these as
    // it was.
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
  // A bad scalar field stops the read before levels are examined.
  if (!r.ok()) return r.status().error();
  // A missing or null levels field leaves nullopt; an empty array gives an engaged, empty Levels.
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
