#include "rpc/messages.hpp"

#include "platform/strings.hpp"
#include "rpc/cipher.hpp"

namespace klv::request {

namespace {

Error typeError(const char* key, const Json& v, const char* want) {
  return Error("json: cannot unmarshal " + json::typeName(v) + " into Go struct field Model." +
               key + " of type " + want);
}

std::optional<int64_t> exactInteger(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  return std::nullopt;
}

}  // namespace

Status Decode(std::string_view payload, Model& into) {
  auto doc = json::parse(payload);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object())
    return Error("json: cannot unmarshal " + json::typeName(*doc) +
                 " into Go value of type request.Model");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (key == "id") {
      auto id = exactInteger(v);
      if (!id) return typeError("id", v, "int64");
      into.Id = *id;
    } else if (key == "method") {
      if (!v.is_string()) return typeError("method", v, "string");
      into.Method = v.get<std::string>();
    } else if (key == "src") {
      if (!v.is_string()) return typeError("src", v, "string");
      into.Source = v.get<std::string>();
    } else if (key == "dst") {
      if (!v.is_string()) return typeError("dst", v, "string");
      into.Destination = v.get<std::string>();
    } else if (key == "params") {
      into.ParamsRaw = v;
    }
  }
  return {};
}

std::string Encode(const Model& r) {
  Json j = Json::object();
  j["id"] = r.Id;
  j["method"] = r.Method;
  j["src"] = r.Source;
  j["dst"] = r.Destination;
  j["params"] = r.ParamsRaw;
  return json::dump(j);
}

Status Decrypt(Model& r, const EquipmentKeys& equipments) {
  if (r.ParamsRaw.is_string()) {
    std::string plain = rpc::KeyDecrypt(r.GlobalKey.value_or(""), r.ParamsRaw.get<std::string>());
    if (!r.GlobalKey) plain.clear();  // without a key there is nothing to decipher with
    auto doc = json::parse(plain);
    if (!doc) return doc.error();
    if (!doc->is_object())
      return Error("json: cannot unmarshal " + json::typeName(*doc) +
                   " into Go value of type map[string]interface {}");
    r.Params = std::move(*doc);
    return {};
  }
  if (!r.ParamsRaw.is_object()) {
    r.Params = Json::object();
    return {};
  }
  r.Params = r.ParamsRaw;
  auto code = r.Params.find("equipment_code");
  if (code == r.Params.end()) return {};
  std::string codeText = code->is_string() ? code->get<std::string>() : json::dump(*code);
  std::string method = strings::lower(r.Method);
  if (!strings::startsWith(method, "klv.apply.") && !strings::startsWith(method, "klv.service."))
    return Error("error decrypt equipment_code(" + codeText + "): command not KLV.Apply.*");
  auto data = r.Params.find("data");
  if (data == r.Params.end())
    return Error("error decrypt equipment_code(" + codeText + "): no data field");
  if (code->is_string()) {
    for (const auto& e : equipments()) {
      if (e.code == code->get<std::string>()) {
        r.GlobalKey = e.key;
        break;
      }
    }
  }
  std::string plain;
  if (r.GlobalKey && data->is_string())
    plain = rpc::KeyDecrypt(*r.GlobalKey, data->get<std::string>());
  auto doc = json::parse(plain);
  if (!doc) return Error("error decrypt equipment_code(" + codeText + "): " + doc.message());
  if (!doc->is_object())
    return Error("error decrypt equipment_code(" + codeText + "): json: cannot unmarshal " +
                 json::typeName(*doc) + " into Go value of type map[string]interface {}");
  for (auto it = doc->begin(); it != doc->end(); ++it) r.Params[it.key()] = it.value();
  return {};
}

}  // namespace klv::request

namespace klv::response {

Json defaultResult(int64_t nowMs) {
  Json j = Json::object();
  j["exp"] = nowMs + 60'000;
  return j;
}

Model NewModel(const request::Model& request, const std::string& globalId, int64_t nowMs) {
  Model m;
  m.Id = request.Id;
  m.Info = request.Method;
  m.Source = globalId;
  m.Destination = request.Source;
  m.Result = defaultResult(nowMs);
  return m;
}

std::string Encode(const Model& r) {
  // Written directly (the same text as dumping the object), since every request pays for it.
  std::string out;
  out.reserve(96 + r.Info.size() + r.Source.size() + r.Destination.size());
  out.append("{\"id\":");
  json::dumpTo(Json(r.Id), out);
  out.append(",\"info\":");
  json::appendString(r.Info, out);
  out.append(",\"src\":");
  json::appendString(r.Source, out);
  out.append(",\"dst\":");
  json::appendString(r.Destination, out);
  out.append(",\"result\":");
  json::dumpTo(r.Result, out);
  out.append(",\"error\":");
  if (r.Error) {
    out.append("{\"code\":");
    json::dumpTo(Json(r.Error->code), out);
    out.append(",\"message\":");
    json::appendString(r.Error->message, out);
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

Result<Model> Decode(std::string_view payload) {
  auto doc = json::parse(payload);
  if (!doc) return doc.error();
  Model m;
  if (doc->is_null()) return m;
  if (!doc->is_object())
    return Error("json: cannot unmarshal " + json::typeName(*doc) +
                 " into Go value of type response.Model");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (key == "id") {
      auto id = json::asInt64(v);
      if (!id || v.is_number_float())
        return Error("json: cannot unmarshal " + json::typeName(v) +
                     " into Go struct field Model.id of type int64");
      m.Id = *id;
    } else if (key == "info" || key == "src" || key == "dst") {
      if (!v.is_string())
        return Error("json: cannot unmarshal " + json::typeName(v) +
                     " into Go struct field Model." + key + " of type string");
      (key == "info" ? m.Info : key == "src" ? m.Source : m.Destination) = v.get<std::string>();
    } else if (key == "result") {
      m.Result = v;
    } else if (key == "error") {
      if (!v.is_object())
        return Error("json: cannot unmarshal " + json::typeName(v) +
                     " into Go struct field Model.error of type response.Error");
      ErrorInfo e;
      if (auto c = v.find("code"); c != v.end() && !c->is_null()) {
        auto code = json::asInt64(*c);
        if (!code)
          return Error("json: cannot unmarshal " + json::typeName(*c) +
                       " into Go struct field Error.error.code of type int");
        e.code = *code;
      }
      if (auto msg = v.find("message"); msg != v.end() && !msg->is_null()) {
        if (!msg->is_string())
          return Error("json: cannot unmarshal " + json::typeName(*msg) +
                       " into Go struct field Error.error.message of type string");
        e.message = msg->get<std::string>();
      }
      m.Error = std::move(e);
    }
  }
  return m;
}

}  // namespace klv::response
