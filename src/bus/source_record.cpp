/*
 * Converts source records and their extra destinations to and from JSON, reading the five
 * attribute slots by fixed key. A stream's attributes are kept in a compact byte string of slot,
 * length and bytes. Hash builds a text key from the type, index and all five slots and hashes it
 * with 64-bit FNV-1a. HashOf applies it to the upper-cased type, so records that differ only in
 * the case of their type share a stream hash.
 */
#include "bus/source_record.hpp"

#include "platform/crypto.hpp"

namespace klv::source {

namespace {
const char* kAttributeKeys[5] = {"attribute0", "attribute1", "attribute2", "attribute3",
                                 "attribute4"};
}

// All five keys are read before the reader is checked, and a failed read returns the reader's
// error instead of a partial list.
Result<AttributeList> readAttributes(const Json& object, std::string_view context) {
  AttributeList out;
  json::Reader r(object, std::string(context));
  for (size_t i = 0; i < 5; ++i) r.read(kAttributeKeys[i], out[i]);
  if (!r.ok()) return r.status().error();
  return out;
}

// Empty slots are left out of the object rather than written as null.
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

namespace {

// Walks the encoded attributes: slot byte, length as a base-128 number, bytes.
template <class Visit>
void walk(const std::string& data, Visit visit) {
  size_t i = 0;
  while (i < data.size()) {
    // For example, slot 2 holding "abc" is stored as the bytes 2, 3, 'a', 'b', 'c'.
    size_t slot = static_cast<uint8_t>(data[i++]);
    size_t length = 0, shift = 0;
    while (i < data.size()) {
      auto b = static_cast<uint8_t>(data[i++]);
      // Each length byte carries 7 bits, least significant first, and a set top bit means more
      // bytes follow: 0xC8 0x01 gives 72 + (1 << 7) = 200.
      length |= static_cast<size_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    // substr stops at the end of the data, so a truncated entry yields only the bytes that remain,
    // and the loop then ends.
    visit(slot, std::string_view(data).substr(i, length));
    i += length;
  }
}

}  // namespace

AttributeList CompactAttributes::list() const {
  AttributeList out;
  walk(data_, [&](size_t slot, std::string_view value) {
    // Slots beyond the five are ignored.
    if (slot < out.size()) out[slot] = std::string(value);
  });
  return out;
}

std::optional<std::string_view> CompactAttributes::get(size_t slot) const {
  std::optional<std::string_view> found;
  walk(data_, [&](size_t s, std::string_view value) {
    // If a slot appears twice, the last value wins.
    if (s == slot) found = value;
  });
  return found;
}

void CompactAttributes::set(const AttributeList& list) {
  data_.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    // An empty slot takes no bytes; a present but empty string still takes a slot byte and a zero
    // length byte.
    if (!list[i]) continue;
    data_.push_back(static_cast<char>(i));
    size_t length = list[i]->size();
    // A do/while loop is used so that a zero length still writes one byte; length 200 writes 0xC8
    // and then 0x01.
    do {
      uint8_t b = length & 0x7f;
      length >>= 7;
      if (length) b |= 0x80;
      data_.push_back(static_cast<char>(b));
    } while (length);
    data_.append(*list[i]);
  }
  data_.shrink_to_fit();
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
  // An absent or null destination leaves none. Otherwise each entry must be an object with an
  // index and its own attribute slots, and the first bad entry fails the whole record.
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
    // Slots are joined by '#', with empty ones left blank; for example, type "X", index 3 and
    // slots a, -, b, -, - give "X&3&a##b##".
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
