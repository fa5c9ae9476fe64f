/*
 * Reads and writes the JSON envelopes of RPC requests and responses, and deciphers request
 * parameters. request::Decode fills a Model member by member; Decrypt then turns its raw
 * parameters into Params, either from a wholly enciphered text under the global key or from an
 * object whose data member is enciphered under the key of the equipment it names.
 * response::NewModel answers a request by swapping its source into the destination, and
 * response::Encode writes the reply by hand.
 */
#include "rpc/messages.hpp"

#include "platform/strings.hpp"
#include "rpc/cipher.hpp"

namespace klv::request {

namespace {

Error typeError(const char* key, const Json& v, const char* want) {
  return Error("json: cannot unmarshal " + json::typeName(v) + " into Go struct field Model." +
               key + " of type " + want);
}

// Floats are refused, so 1.0 fails; 9223372036854775808 parses as unsigned, exceeds INT64_MAX and
// is refused too.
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
  // A null document succeeds and leaves `into` as the caller set it.
  if (doc->is_null()) return {};
  if (!doc->is_object())
    return Error("json: cannot unmarshal " + json::typeName(*doc) +
                 " into Go value of type request.Model");
  // Null members and unknown keys are skipped; on the first bad member the error returns with
  // earlier members already written. Params is kept raw, whatever its type.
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

// All five members are always written, params in whatever form ParamsRaw holds.
std::string Encode(const Model& r) {
  Json j = Json::object();
  j["id"] = r.Id;
  j["method"] = r.Method;
  j["src"] = r.Source;
  j["dst"] = r.Destination;
  j["params"] = r.ParamsRaw;
  return json::dump(j);
}

std::string equipmentCodeError(const std::string& codeAsSent, std::string_view what) {
  // A non-string equipment code arrives here as its JSON text.
  return "error decrypt equipment_code(" + codeAsSent + "): " + std::string(what);
}

namespace {

// The object that `enciphered` holds under `key`; `why` says what went wrong otherwise.
std::optional<Json> decipherObject(const std::optional<std::string>& key, const Json& enciphered,
                                   std::string& why) {
  if (!key) {
    why = "no key to decipher with";
    return std::nullopt;
  }
  if (!enciphered.is_string()) {
    why = "the enciphered member is a " + json::typeName(enciphered) + ", not a text";
    return std::nullopt;
  }
  auto doc = rpc::DecryptJson(*key, enciphered.get<std::string>());
  if (!doc) {
    why = doc.message();
    return std::nullopt;
  }
  if (!doc->is_object()) {
    why = "deciphered a JSON " + json::typeName(*doc) + ", not an object";
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace

Status Decrypt(Model& r, const EquipmentKeys& equipments, const DecryptOptions& options) {
  // Strict only when asked for and a global key exists, so a device without a global key accepts
  // plain requests.
  const bool strict = options.requireEnciphered && r.GlobalKey.has_value();
  auto fail = [&](std::string reply, std::string detail) -> Status {
    // The caller gets the reply text as the error and the fuller reason only through
    // options.detail, when given.
    if (options.detail) *options.detail = std::move(detail);
    return Error(std::move(reply));
  };
  std::string why;
  // A text parameter is taken to be the whole parameter object, enciphered under the global key.
  if (r.ParamsRaw.is_string()) {
    auto params = decipherObject(r.GlobalKey, r.ParamsRaw, why);
    if (!params) return fail(std::string(kParamsNotDeciphered), why);
    r.Params = std::move(*params);
    return {};
  }
  if (!r.ParamsRaw.is_object()) {
    // No parameters carry nothing to protect only when the method changes nothing; which it
    // does is not known here, so a device that wants enciphered requests refuses these too.
    if (strict) return fail(std::string(kParamsNotEnciphered), "no enciphered parameters");
    r.Params = Json::object();
    return {};
  }
  auto code = r.ParamsRaw.find("equipment_code");
  if (code == r.ParamsRaw.end()) {
    if (strict) return fail(std::string(kParamsNotEnciphered), "plain parameters");
    r.Params = r.ParamsRaw;
    return {};
  }
  std::string codeText = code->is_string() ? code->get<std::string>() : json::dump(*code);
  std::string method = strings::lower(r.Method);
  // Compared lower-cased, so "KLV.Apply.Set" passes.
  if (!strings::startsWith(method, "klv.apply.") && !strings::startsWith(method, "klv.service."))
    return fail(equipmentCodeError(codeText, kNotApply),
                "method outside klv.apply. and klv.service.");
  auto data = r.ParamsRaw.find("data");
  if (data == r.ParamsRaw.end()) return fail(equipmentCodeError(codeText, kNoData), "no data");
  if (strict) {
    // Plain members would stay beside the deciphered ones (a plain `exp` would even extend a
    // captured request's life).
    for (auto it = r.ParamsRaw.begin(); it != r.ParamsRaw.end(); ++it) {
      if (it.key() != "equipment_code" && it.key() != "data")
        return fail(std::string(kParamsNotEnciphered), "plain member beside the enciphered data");
    }
  }
  // The first equipment with that code replaces the global key; a non-string or unknown code keeps
  // it. An equipment without a key clears it, and deciphering then fails with "no key to decipher
  // with".
  if (code->is_string()) {
    for (const auto& e : equipments()) {
      if (e.code == code->get<std::string>()) {
        // Anyone can encipher with an empty key: a device that wants enciphered requests does
        // not let an equipment's empty key stand in for its own.
        if (strict && e.key && e.key->empty())
          return fail(std::string(kParamsNotEnciphered), "the equipment's key is empty");
        r.GlobalKey = e.key;
        break;
      }
    }
  }
  auto deciphered = decipherObject(r.GlobalKey, *data, why);
  if (!deciphered) return fail(equipmentCodeError(codeText, kDataNotDeciphered), why);
  // Deciphered members overwrite plain ones of the same name: {"equipment_code":"a","data":…}
  // holding {"x":1} gives Params with equipment_code, data and x 1.
  r.Params = r.ParamsRaw;
  for (auto it = deciphered->begin(); it != deciphered->end(); ++it)
    r.Params[it.key()] = std::move(it.value());
  return {};
}

}  // namespace klv::request

namespace klv::response {

Json defaultResult(int64_t nowMs) {
  Json j = Json::object();
  // The default result expires a minute on: now 1000 gives exp 61000.
  j["exp"] = nowMs + 60'000;
  return j;
}

Model NewModel(const request::Model& request, const std::string& globalId, int64_t nowMs) {
  Model m;
  m.Id = request.Id;
  // The reply's info carries the request's method.
  m.Info = request.Method;
  m.Source = globalId;
  m.Destination = request.Source;
  m.Result = defaultResult(nowMs);
  return m;
}

std::string Encode(const Model& r) {
  // Written directly (the same text as dumping the object), since every request pays for it.
  std::string out;
  // Only a size hint: the string grows if the texts need more.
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
  // An absent error is written as null, not omitted.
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
  // A null document gives a default Model.
  if (doc->is_null()) return m;
  if (!doc->is_object())
    return Error("json: cannot unmarshal " + json::typeName(*doc) +
                 " into Go value of type response.Model");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (key == "id") {
      // Whatever asInt64 accepts is checked again, so a float id is refused.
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
      // An error member that is an object sets Error even when empty: {} gives the default code
      // and an empty message, while null leaves Error unset.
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
