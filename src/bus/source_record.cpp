#include "bus/source_record.hpp"

#include "platform/crypto.hpp"

namespace klv::source {

namespace {
const char* kAttributeKeys[5] = {"attribute0", "attribute1", "attribute2", "attribute3",
                                 "attribute4"};
}

Result<AttributeList> readAttributes(const Json& object, std::string_view context) {
  AttributeList out;
  json::Reader r(object, std::string(context));
  for (size_t i = 0; i < 5; ++i) r.read(kAttributeKeys[i], out[i]);
  if (!r.ok()) return r.status().error();
  return out;
}

void writeAttributes(Json& object, const AttributeList& attributes) {
  for (size_t i = 0; i < 5; ++i) {
    if (attributes[i]) object[kAttributeKeys[i]] = *attributes[i];
  }
}

Json Ext::toJson() const {
  Json j = Json::object();
  j["index"] = index;
  writeAttributes(j, attributes);
  return j;
}

AttributeList Record::attributes() const {
  AttributeList out;
  for (const auto& [slot, value] : attributes_) out[slot] = value;
  return out;
}

const std::string* Record::attribute(size_t slot) const {
  for (const auto& [s, value] : attributes_) {
    if (s == slot) return &value;
  }
  return nullptr;
}

void Record::setAttributes(const AttributeList& list) {
  attributes_.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]) attributes_.emplace_back(static_cast<uint8_t>(i), *list[i]);
  }
  attributes_.shrink_to_fit();
}

Json Record::toJson() const {
  Json j = Json::object();
  j["type"] = type;
  j["index"] = index;
  writeAttributes(j, attributes());
  if (destination) {
    Json d = Json::array();
    for (const auto& e : *destination) d.push_back(e.toJson());
    j["destination"] = std::move(d);
  } else {
    j["destination"] = nullptr;
  }
  return j;
}

Result<Record> Record::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into source.Client");
  Record rec;
  json::Reader r(j, "source.Client");
  r.read("type", rec.type);
  r.read("index", rec.index);
  if (!r.ok()) return r.status().error();
  auto attrs = readAttributes(j, "source.Client");
  if (!attrs) return attrs.error();
  rec.setAttributes(*attrs);
  if (const Json* d = r.find("destination"); d && !d->is_null()) {
    if (!d->is_array()) return Error("json: cannot unmarshal " + json::typeName(*d) + " into field source.Client.destination");
    std::vector<Ext> list;
    for (const auto& e : *d) {
      if (!e.is_object()) return Error("json: cannot unmarshal " + json::typeName(e) + " into source.Ext");
      Ext ext;
      json::Reader er(e, "source.Ext");
      er.read("index", ext.index);
      if (!er.ok()) return er.status().error();
      auto ea = readAttributes(e, "source.Ext");
      if (!ea) return ea.error();
      ext.attributes = *ea;
      list.push_back(std::move(ext));
    }
    rec.destination = std::move(list);
  }
  return rec;
}

}  // namespace klv::source

namespace klv::common {

uint64_t Hash(std::string_view type, int64_t index, const source::AttributeList& attributes) {
  std::string key;
  key.reserve(type.size() + 32);
  key.append(type).push_back('&');
  key.append(std::to_string(index)).push_back('&');
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) key.push_back('#');
    if (attributes[i]) key.append(*attributes[i]);
  }
  return crypto::fnv1a64(key);
}

}  // namespace klv::common

#include "bus/subscriber.hpp"
#include "platform/strings.hpp"

namespace klv::source {

std::string TypeOf(const Record& record) { return strings::upper(record.type); }

uint64_t HashOf(const Record& record) {
  return common::Hash(TypeOf(record), record.index, record.attributes());
}

}  // namespace klv::source
