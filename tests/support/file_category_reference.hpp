#pragma once

// How a file's category was decided by reading its whole tree: the reference the one-pass
// classifier of the file router must agree with, kept for the tests and the fuzz target.
#include <optional>
#include <string_view>

#include "model/file_router.hpp"
#include "platform/json.hpp"

namespace klv::test {

inline std::optional<fileRouter::TransformT> referenceTransform(const Json& j) {
  const Json* src = json::member(j, "src_essence");
  const Json* dst = json::member(j, "dst_essence");
  const Json* rows = json::member(j, "transform");
  if (!src || !src->is_string() || src->get<std::string>().empty()) return std::nullopt;
  if (!dst || !dst->is_string() || dst->get<std::string>().empty()) return std::nullopt;
  if (!rows || !rows->is_array()) return std::nullopt;
  fileRouter::TransformT t{src->get<std::string>(), dst->get<std::string>(), {}};
  for (const auto& row : *rows) {
    if (!row.is_array()) return std::nullopt;
    std::vector<double> cells;
    for (const auto& c : row) {
      if (!c.is_number()) return std::nullopt;
      cells.push_back(c.get<double>());
    }
    t.table.push_back(std::move(cells));
  }
  return t;
}

inline bool referenceRegisterMap(const Json& j) {
  const Json* regs = json::member(j, "registers");
  if (!regs || !regs->is_array()) return false;
  for (const auto& r : *regs) {
    if (r.is_null()) continue;
    if (!r.is_object()) return false;
    for (const char* key : {"pid", "type", "format", "byteorder"}) {
      const Json* v = json::member(r, key);
      if (v && !v->is_null() && !v->is_string()) return false;
    }
    for (const char* key : {"addr", "priority", "read_time"}) {
      const Json* v = json::member(r, key);
      if (v && !v->is_null() && !json::asInt64(*v)) return false;
    }
    for (const char* key : {"scale", "value"}) {
      const Json* v = json::member(r, key);
      if (v && !v->is_null() && !v->is_number()) return false;
    }
  }
  return true;
}

inline fileRouter::Classified referenceCheckType(std::string_view bytes) {
  fileRouter::Classified out;
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return out;
  if (auto table = referenceTransform(*doc)) {
    out.category = fileRouter::Category::transform;
    out.table = std::move(table);
    return out;
  }
  out.category = referenceRegisterMap(*doc) ? fileRouter::Category::modbus
                                            : fileRouter::Category::additionalStorage;
  return out;
}

// Whether two classifications agree: the category, and for a table its essences and rows
// (NaN cannot occur: JSON has none).
inline bool sameClassification(const fileRouter::Classified& a, const fileRouter::Classified& b) {
  if (a.category != b.category || a.table.has_value() != b.table.has_value()) return false;
  if (!a.table) return true;
  return a.table->srcEssence == b.table->srcEssence && a.table->dstEssence == b.table->dstEssence &&
         a.table->table == b.table->table;
}

}  // namespace klv::test
