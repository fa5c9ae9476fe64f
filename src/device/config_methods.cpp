// Equipment and parameter configuration methods of a device.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "device/handlers.hpp"
#include "device/param_lookup.hpp"
#include "model/manager.hpp"
#include "platform/strings.hpp"

namespace klv::device::configMethods {

using namespace lookup;

namespace {

// A transform record from a request; an empty file name and an empty replacement list are none.
Status transformFromRequest(const Json& body, transform::Record& out) {
  // On a decode error the decoder's error is returned and out is left untouched. A request that
  // sends an empty file name or an empty replacement list stores the same record as one that
  // leaves them out.
  auto rec = transform::Record::fromJson(body);
  if (!rec) return rec.error();
  out = std::move(*rec);
  // An empty file name is none; an empty replacement list is none.
  if (out.file() && out.file()->empty()) out.setFile(std::nullopt);
  if (out.replace() && out.replace()->empty()) out.setReplace(std::nullopt);
  return {};
}

}  // namespace

// --- reading -------------------------------------------------------------------------------

void getEquipmentList(HandlerContext& dev, const Json&, response::Model& reply, bool) {
  // Lists every equipment in the iteration order of Equipments(), one flat object each, stamped
  // with the current clock time.
  Json list = Json::array();
  for (const auto& [index, e] : dev.Equipments()) {
    Json eq = Json::object();
    eq["code"] = e->Code();
    eq["type"] = e->Type();
    eq["algorithm"] = e->Algorithm();
    eq["index"] = e->Index();
    eq["pz"] = e->PZ();
    eq["description"] = e->Description();
    eq["hide"] = e->Hide();
    list.push_back(std::move(eq));
  }
  reply.Result = member("equipments", std::move(list), dev.Runtime().clock.nowMs());
}

void getEquipmentsTypeList(HandlerContext& dev, const Json&, response::Model& reply, bool) {
  Json list = Json::array();
  // Every registry entry is listed, providers included, in the registry's own order.
  for (const auto& t : dev.Runtime().registry.List()) list.push_back(t.toJson());
  reply.Result = member("list", std::move(list), dev.Runtime().clock.nowMs());
}

void getProviderList(HandlerContext& dev, const Json&, response::Model& reply, bool) {
  // Only provider entries are kept; their attribute descriptions come from a separate Find on the
  // same registry.
  Json list = Json::array();
  for (const auto& t : dev.Runtime().registry.List()) {
    if (!t.provider) continue;
    const manager::Entry* entry = dev.Runtime().registry.Find(t.algorithm);
    Json p = Json::object();
    p["algorithm"] = t.algorithm;
    p["description"] = t.description;
    if (entry && entry->attributes) {
      Json attrs = Json::object();
      // Slot numbers become strings before sorting, so the order is textual: slots 2 and 10 come
      // out as "10" then "2".
      std::map<std::string, Json> sorted;  // keys sorted as texts
      for (const auto& [slot, a] : *entry->attributes) sorted[std::to_string(slot)] = a.toJson();
      for (auto& [k, v] : sorted) attrs[k] = std::move(v);
      p["attributes"] = std::move(attrs);
    } else {
      p["attributes"] = nullptr;
    }
    list.push_back(std::move(p));
  }
  reply.Result = member("providers", std::move(list), dev.Runtime().clock.nowMs());
}

// Only the first equipment with the given code is read, under a shared config lock; the break
// stops the scan there. An unknown code yields an empty array, not an error.
void getParameterList(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::string code;
  params::Decoder d(params);
  d.text("code", code);
  if (!decoded(dev, d, reply, true)) return;
  if (!required(!code.empty(), "the 'code' field is empty", dev.Log(), reply)) return;
  std::shared_lock config(dev.ConfigLock());
  Json list = Json::array();
  for (const auto& [index, e] : dev.Equipments()) {
    if (e->Code() != code) continue;
    for (const auto& p : e->Parameters()) list.push_back(p->ToJson());
    break;
  }
  reply.Result = member("parameters", std::move(list), dev.Runtime().clock.nowMs());
}

void getVariableList(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  // Members of the wrong type count as absent here.
  const Json object = params.is_object() ? params : Json::object();
  const Json* codeJson = json::member(object, "code");
  const Json* indexJson = json::member(object, "index");
  std::optional<std::string> code;
  std::optional<int64_t> index;
  if (codeJson && codeJson->is_string() && !codeJson->get<std::string>().empty())
    code = codeJson->get<std::string>();
  if (indexJson && indexJson->is_number()) index = static_cast<int64_t>(indexJson->get<double>());
  if (!required(code || index, "the 'code' and 'index' field is empty", dev.Log(), reply)) return;
  Json variables;
  // The scan does not stop at a match. If code and index match different equipments, the last one
  // in iteration order supplies the list. If none matches, variables stays null and the reply
  // carries null. Hidden variables are left out.
  for (const auto& [i, e] : dev.Equipments()) {
    if (!((code && e->Code() == *code) || (index && e->Index() == *index))) continue;
    variables = Json::array();
    for (const auto& [name, v] : e->Variables()) {
      if (!v.hide) variables.push_back(v.toJson());
    }
  }
  reply.Result = member("variables", std::move(variables), dev.Runtime().clock.nowMs());
}

void getParAlarm(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  params::Decoder d(params);
  address(d, a);
  if (!decoded(dev, d, reply, true) || !addressed(dev, a, reply)) return;
  // readable takes the not-found text to report. A found parameter without an alarm record is a
  // bad request, not an empty result.
  auto f = readable(dev, a, reply, fmt::format("parameter not found: {}", a.code));
  if (!f) return;
  auto alarm = f->parameter->Alarm();
  if (!alarm) {
    reply.setError(rpc::kBadRequest, "alarm not supported");
    return;
  }
  reply.Result = member("alarm", alarm->toJson(), dev.Runtime().clock.nowMs());
}

void getParHooks(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  params::Decoder d(params);
  address(d, a);
  if (!decoded(dev, d, reply, true) || !addressed(dev, a, reply)) return;
  auto f = readable(dev, a, reply, notFound(a));
  if (!f) return;
  // A parameter without hooks reports null under "hooks".
  auto hooks = f->parameter->Hooks();
  reply.Result =
      member("hooks", hooks ? hooks->record().toJson() : Json(), dev.Runtime().clock.nowMs());
}

void getParTransform(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  params::Decoder d(params);
  address(d, a);
  if (!decoded(dev, d, reply, true) || !addressed(dev, a, reply)) return;
  auto f = readable(dev, a, reply, notFound(a));
  if (!f) return;
  reply.Result =
      member("transform", f->parameter->Transform().Marshal(), dev.Runtime().clock.nowMs());
}

void getParSource(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  params::Decoder d(params);
  address(d, a);
  if (!decoded(dev, d, reply, true) || !addressed(dev, a, reply)) return;
  // The shared config lock is held while the whole view is built from the parameter's source.
  std::shared_lock config(dev.ConfigLock());
  auto f = readable(dev, a, reply, notFound(a));
  if (!f) return;
  Json view;
  // A parameter without a source leaves "source" null, but its transform is still reported. The
  // type is compared in upper case, so "provider" and "PROVIDER" fill the same fields. For a
  // PROVIDER source, attribute 0 becomes provider.id and attribute 1 provider.path, and all
  // parameter fields are null. For a PARAMETER source the mapping is mirrored.
  if (const auto& src = f->parameter->Source()) {
    auto attrs = src->attributes();
    auto text = [&](size_t i) { return attrs[i] ? Json(*attrs[i]) : Json(); };
    std::string type = strings::upper(src->type);
    view = Json::object();
    view["type"] = src->type;
    Json provider = Json::object();
    provider["id"] = type == "PROVIDER" ? text(0) : Json();
    provider["index"] = type == "PROVIDER" ? Json(src->index) : Json();
    provider["path"] = type == "PROVIDER" ? text(1) : Json();
    provider["goal"] = nullptr;
    view["provider"] = std::move(provider);
    Json parameter = Json::object();
    parameter["name"] = type == "PARAMETER" ? text(0) : Json();
    parameter["index"] = type == "PARAMETER" ? Json(src->index) : Json();
    // Attribute 1 is parsed as an integer channel; text that does not parse gives a null channel.
    std::optional<int64_t> channel =
        type == "PARAMETER" && attrs[1] ? strings::parseInt(*attrs[1]) : std::nullopt;
    parameter["channel"] = channel ? Json(*channel) : Json();
    view["parameter"] = std::move(parameter);
    Json external = Json::object();
    external["name"] = nullptr;
    external["code"] = nullptr;
    external["channel"] = nullptr;
    view["external"] = std::move(external);
    Json list = Json::array();
    for (size_t i = 0; i < 5; ++i) list.push_back(text(i));
    view["attributes"] = std::move(list);
    if (src->destination) {
      Json dst = Json::array();
      for (const auto& e : *src->destination) dst.push_back(e.toJson());
      view["destination"] = std::move(dst);
    } else {
      view["destination"] = nullptr;
    }
  }
  Json result = Json::object();
  result["transform"] = f->parameter->Transform().Marshal();
  result["source"] = std::move(view);
  // The expiry is the current clock reading in milliseconds plus one minute.
  result["exp"] = dev.Runtime().clock.nowMs() + 60'000;
  reply.Result = std::move(result);
}

void getParBlock(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  params::Decoder d(params);
  address(d, a);
  if (!decoded(dev, d, reply, true) || !addressed(dev, a, reply)) return;
  auto f = readable(dev, a, reply, notFound(a));
  if (!f) return;
  // Only parameters with a target report a block state, and it goes out under the key "goal".
  if (!f->parameter->Target()) {
    reply.setError(rpc::kBadRequest, "target not supported");
    return;
  }
  reply.Result = member("goal", f->parameter->Block(), dev.Runtime().clock.nowMs());
}

// --- parameters ----------------------------------------------------------------------------

void setParStopAlarm(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  params::Decoder d(params);
  address(d, a);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  // findParameter is used directly, so a missing match and a match without a parameter are both
  // reported as not found.
  auto f = findParameter(dev, a);
  if (!f || !f->parameter) {
    reply.setError(rpc::kBadRequest, notFound(a));
    return;
  }
  f->parameter->StopAlarm();
  reply.Result = respond(dev.Runtime().clock.nowMs(), true);
}

// Accepts two forms: one name/channel/enable, or a "params" array of items. In the list form the
// top-level name and channel are not required. The top-level enable is still required and acts as
// the default for items without their own. Example: enable=false with params
// [{name:"t",channel:1},{name:"u",channel:2,enable:true}] disables t and enables u.
void setParEnable(HandlerContext& dev, const Json& params, response::Model& reply, bool save) {
  ParAddress a;
  std::optional<bool> enable;
  Json list;
  params::Decoder d(params);
  d.text("code", a.code)
      .text("name", a.name)
      .integer("channel", a.channel)
      .flag("enable", enable)
      .raw("params", list);
  if (!decoded(dev, d, reply, false)) return;
  // Only an array switches to the list form; a "params" of any other type falls back to the single
  // form.
  bool listed = list.is_array();
  if (!required(!a.code.empty(), "the 'code' field is empty", dev.Log(), reply)) return;
  if (!listed) {
    if (!required(!a.name.empty(), "the 'name' field is empty", dev.Log(), reply)) return;
    if (!required(a.channel.has_value(), "the 'channel' field is empty", dev.Log(), reply)) return;
  }
  if (!required(enable.has_value(), "the 'enable' field is empty", dev.Log(), reply)) return;
  // Every listed item is read and checked before anything changes.
  struct Item {
    std::string name;
    int64_t channel;
    bool enable;
  };
  std::vector<Item> items;
  if (listed) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& item = list[i];
      if (!item.is_object()) {
        // The message copies the decoder's own error format, so clients see one style of decoding
        // error.
        std::string error =
            fmt::format("1 error(s) decoding:\n\n* 'params[{}]' expected a map, got '{}'", i,
                        json::typeName(item));
        dev.Log().debug("Failed to decode param", {{"error", error}});
        return reply.setError(rpc::kBadRequest, error);
      }
      ParAddress each;
      std::optional<bool> own;
      params::Decoder di(item);
      di.text("name", each.name).integer("channel", each.channel).flag("enable", own);
      if (!decoded(dev, di, reply, false)) return;
      if (!required(!each.name.empty(), "the 'name' field is empty", dev.Log(), reply)) return;
      if (!required(each.channel.has_value(), "the 'channel' field is empty", dev.Log(), reply))
        return;
      items.push_back({each.name, *each.channel, own.value_or(*enable)});
    }
  } else {
    items.push_back({a.name, *a.channel, *enable});
  }
  // The exclusive config lock is taken only after every item has been validated, so a bad item
  // changes nothing.
  std::lock_guard config(dev.ConfigLock());
  auto f = findParameter(dev, a, true);
  if (!f) {
    reply.setError(rpc::kBadRequest, notFound(a));
    return;
  }
  // An equipment in the state reported by Change() refuses edits and gives the kChanged error.
  if (f->equipment->Change()) {
    reply.setError(rpc::kBadRequest, kChanged);
    return;
  }
  // Parameters that do not exist are skipped.
  auto parameters = f->equipment->Parameters();
  for (const auto& item : items) {
    for (const auto& p : parameters) {
      if (p->Name() == item.name && p->Channel() == item.channel) {
        p->SetEnable(item.enable);
        break;
      }
    }
  }
  // Saving depends on the save flag; a failed save is only logged, and the reply stays true.
  if (save && !dev.SaveEquipment(*f->equipment)) dev.Log().error("equipments not save");
  reply.Result = respond(dev.Runtime().clock.nowMs(), true);
}

void setParDescription(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  std::string description;
  params::Decoder d(params);
  address(d, a);
  d.text("description", description);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  if (!required(!description.empty(), "the 'description' field is empty", dev.Log(), reply)) return;
  std::lock_guard config(dev.ConfigLock());
  // Unlike setParList, changeable always gets true here, and the equipment is saved whatever the
  // flag. A failed save is only logged.
  auto f = changeable(dev, a, reply, true);
  if (!f) return;
  f->parameter->SetDescription(description);
  if (!dev.SaveEquipment(*f->equipment)) dev.Log().error("equipments not save");
  reply.Result = respond(dev.Runtime().clock.nowMs(), true);
}

void setParMeasure(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  std::string measure;
  params::Decoder d(params);
  address(d, a);
  d.text("measure", measure);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  if (!required(!measure.empty(), "the 'measure' field is empty", dev.Log(), reply)) return;
  std::lock_guard config(dev.ConfigLock());
  // On success no Result is set. A failed save turns the reply into an error after the measure has
  // already changed in memory.
  auto f = changeable(dev, a, reply, true);
  if (!f) return;
  f->parameter->SetMeasure(measure);
  if (!dev.SaveEquipment(*f->equipment)) reply.setError(rpc::kBadRequest, "equipments not save");
}

void setParList(HandlerContext& dev, const Json& params, response::Model& reply, bool save) {
  ParAddress a;
  Json list;
  params::Decoder d(params);
  address(d, a);
  d.raw("list", list);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  if (!required(!list.is_null(), "the 'list' field is empty", dev.Log(), reply)) return;
  // Each row must be an array of at least two elements, a number then a string; extra elements are
  // allowed. For example [[1,"on"],[0,"off"]] passes, while [[1]] or [["on",1]] fails. An empty
  // array passes. Because of the valid && chain, one bad row keeps the result false.
  bool valid = list.is_array();
  if (valid) {
    for (const auto& row : list) {
      valid =
          valid && row.is_array() && row.size() >= 2 && row[0].is_number() && row[1].is_string();
    }
  }
  if (!valid) return reply.setError(rpc::kBadRequest, "the 'list' field is invalid");
  std::lock_guard config(dev.ConfigLock());
  auto f = changeable(dev, a, reply, save);
  if (!f) return;
  f->parameter->SetList(list);
  if (save && !dev.SaveEquipment(*f->equipment))
    reply.setError(rpc::kBadRequest, "equipments not save");
}

// Partial update: only the members present in "alarm" replace fields of the current record. Errors
// are reported in order: top-level decoding first, then the alarm body's shape, then the address,
// then a missing alarm.
void setParAlarm(HandlerContext& dev, const Json& params, response::Model& reply, bool save) {
  ParAddress a;
  Json body;
  params::Decoder d(params);
  address(d, a);
  d.raw("alarm", body);
  std::optional<bool> active;
  std::optional<int64_t> resetDelay, delta;
  std::optional<std::vector<std::vector<int64_t>>> levels;
  std::optional<std::vector<int64_t>> simple;
  Status shape;
  if (body.is_object()) {
    params::Decoder ad(body);
    ad.flag("active", active).integer("resetDelay", resetDelay).integer("delta", delta);
    shape = ad.status();
    // Each element must be a number and is truncated to int64; any non-number rejects the whole
    // array.
    auto integers = [](const Json& v) -> std::optional<std::vector<int64_t>> {
      if (!v.is_array()) return std::nullopt;
      std::vector<int64_t> out;
      for (const auto& n : v) {
        if (!n.is_number()) return std::nullopt;
        out.push_back(static_cast<int64_t>(n.get<double>()));
      }
      return out;
    };
    // The shape && guard stops checking once an error is found, so only the first shape error is
    // reported.
    if (const Json* l = json::member(body, "levels"); shape && l && !l->is_null()) {
      std::vector<std::vector<int64_t>> rows;
      bool ok = l->is_array();
      if (ok) {
        for (const auto& row : *l) {
          auto r = integers(row);
          if (!r) {
            ok = false;
            break;
          }
          rows.push_back(std::move(*r));
        }
      }
      if (ok) {
        levels = std::move(rows);
      } else {
        shape = Error("1 error(s) decoding:\n\n* 'levels' expected type '[][]int64'");
      }
    }
    if (const Json* sl = json::member(body, "simpleLevels"); shape && sl && !sl->is_null()) {
      simple = integers(*sl);
      if (!simple)
        shape = Error("1 error(s) decoding:\n\n* 'simpleLevels' expected type '[]int64'");
    }
  } else if (!body.is_null()) {
    shape = Error("1 error(s) decoding:\n\n* 'alarm' expected a map, got '" + json::typeName(body) +
                  "'");
  }
  if (!decoded(dev, d, reply, false)) return;
  if (!shape) {
    dev.Log().debug("Failed to decode param", {{"error", shape.message()}});
    return reply.setError(rpc::kBadRequest, shape.message());
  }
  if (!addressed(dev, a, reply)) return;
  if (!required(!body.is_null(), "the 'alarm' field is empty", dev.Log(), reply)) return;
  std::lock_guard config(dev.ConfigLock());
  auto f = changeable(dev, a, reply, save);
  if (!f) return;
  auto current = f->parameter->Alarm();
  if (!current) return reply.setError(rpc::kBadRequest, "alarm not supported");
  alarm::Record next = *current;
  if (active) next.active = *active;
  if (resetDelay) next.resetDelay = *resetDelay;
  if (delta) next.delta = *delta;
  // Rows start from the current table, so simpleLevels alone edits the existing levels.
  std::vector<std::vector<int64_t>> rows =
      next.levels ? next.levels->toRows() : std::vector<std::vector<int64_t>>{};
  if (levels) rows = *levels;
  // simpleLevels overwrite the first number of each row by position. Example: with six current
  // rows and simpleLevels [10,20], rows[0][0]=10 and rows[1][0]=20, and the other rows are
  // unchanged.
  if (simple) {
    for (size_t i = 0; i < simple->size() && i < rows.size(); ++i) {
      if (!rows[i].empty()) rows[i][0] = (*simple)[i];  // extra entries are ignored
    }
  }
  // Six rows of at least three numbers make the table; anything else clears the rows.
  bool table = rows.size() == 6 &&
               std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.size() >= 3; });
  next.levels = table ? std::optional<alarm::Levels>(alarm::Levels(rows)) : std::nullopt;
  f->parameter->SetAlarm(next);  // rebuilds the table (cleared unless six rows) and clears tC
  if (save && !dev.SaveEquipment(*f->equipment)) {
    dev.Log().error("equipment not save");
    reply.setError(rpc::kBadRequest, "equipments not save");
  }
}

void setParTransform(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  Json body;
  params::Decoder d(params);
  address(d, a);
  d.raw("transform", body);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  if (!required(!body.is_null(), "the 'transform' field is empty", dev.Log(), reply)) return;
  transform::Record rec;
  // The record is decoded and checked before the lock is taken; a truthy Check() result counts as
  // invalid.
  if (auto st = transformFromRequest(body, rec); !st)
    return reply.setError(rpc::kBadRequest, st.message());
  if (transform::Transform(rec).Check())
    return reply.setError(rpc::kBadRequest, "the 'transform' field is invalid");
  std::lock_guard config(dev.ConfigLock());
  // The equipment is always saved here. On failure the new transform stays in memory and Result is
  // cleared along with the error.
  auto f = changeable(dev, a, reply, true);
  if (!f) return;
  f->parameter->SetTransform(std::move(rec));
  if (!dev.SaveEquipment(*f->equipment)) {
    dev.Log().error("equipment not save");
    reply.setError(rpc::kBadRequest, "equipment not save");
    reply.Result = nullptr;
  }
}

void setParHooks(HandlerContext& dev, const Json& params, response::Model& reply, bool save) {
  ParAddress a;
  Json body;
  params::Decoder d(params);
  address(d, a);
  d.raw("hooks", body);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  std::lock_guard config(dev.ConfigLock());
  auto f = changeable(dev, a, reply, save);
  if (!f) return;
  // A null "hooks" removes the hooks. Decoding happens only after changeable succeeds and under
  // the lock.
  if (body.is_null()) {
    f->parameter->SetHooks(std::nullopt);
  } else {
    auto rec = hooks::Record::fromJson(body);
    if (!rec) {
      // The hooks were already replaced by fresh ones when their decoding failed.
      f->parameter->SetHooks(hooks::Record{});
      dev.Log().debug("Failed to decode hooks", {{"error", rec.message()}});
      return reply.setError(rpc::kBadRequest, rec.message());
    }
    f->parameter->SetHooks(std::move(*rec));
  }
  // A failed save is only logged; no Result is set either way.
  if (save && !dev.SaveEquipment(*f->equipment)) dev.Log().error("equipment not save");
}

void setParBlock(HandlerContext& dev, const Json& params, response::Model& reply, bool save) {
  ParAddress a;
  std::optional<bool> block;
  params::Decoder d(params);
  address(d, a);
  d.flag("block", block);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  if (!required(block.has_value(), "the 'block' field is empty", dev.Log(), reply)) return;
  std::lock_guard config(dev.ConfigLock());
  // changeable always gets true, while saving depends on the save flag.
  auto f = changeable(dev, a, reply, true);
  if (!f) return;
  f->parameter->SetBlock(*block);
  if (save && !dev.SaveEquipment(*f->equipment))
    reply.setError(rpc::kBadRequest, "equipments not save");
}

void setParSource(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  Json transformBody, sourceBody;
  params::Decoder d(params);
  address(d, a);
  d.raw("transform", transformBody).raw("source", sourceBody);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  // An optional transform is decoded and checked before the lock is taken. It is applied even when
  // the source update below fails, but a failed source returns before anything is saved.
  std::optional<transform::Record> rec;
  if (!transformBody.is_null()) {
    transform::Record r;
    if (auto st = transformFromRequest(transformBody, r); !st)
      return reply.setError(rpc::kBadRequest, st.message());
    if (transform::Transform(r).Check()) {
      dev.Log().debug("the 'transform' field is check error");
      return reply.setError(rpc::kBadRequest, "check transform error");
    }
    rec = std::move(r);
  }
  std::lock_guard config(dev.ConfigLock());
  auto f = changeable(dev, a, reply, true);
  if (!f) return;
  auto& p = *f->parameter;
  if (rec) p.SetTransform(std::move(*rec));
  // A source body is ignored when the parameter has no source yet.
  if (!sourceBody.is_null() && p.Source()) {
    // The new source takes effect at once: the parameter is stopped and started around it.
    p.Stop();
    // The edit starts from the current record with its destination and attributes cleared, so
    // leaving them out of the request clears them.
    source::Record next = *p.Source();
    next.destination.reset();
    next.setAttributes({});
    Status st;
    if (!sourceBody.is_object()) {
      st = Error("json: cannot unmarshal " + json::typeName(sourceBody) + " into source.Client");
    } else {
      json::Reader r(sourceBody, "source.Client");
      r.read("type", next.type);
      r.read("index", next.index);
      st = r.status();
      auto attrs = st ? source::readAttributes(sourceBody, "source.Client")
                      : Result<source::AttributeList>(Error(""));
      if (st && !attrs) st = attrs.error();
      if (st) {
        if (const Json* dst = r.find("destination"); dst && !dst->is_null()) {
          auto parsed = source::Record::fromJson(Json::object({{"destination", *dst}}));
          if (!parsed) {
            st = parsed.error();
          } else {
            next.destination = parsed->destination;
          }
        }
      }
      if (st) {
        // The view's names for the attributes: id and name are attribute 0, path and channel
        // attribute 1 (a number, in its shortest decimal form).
        auto list = *attrs;
        const Json* id = json::member(sourceBody, "id");
        const Json* path = json::member(sourceBody, "path");
        const Json* name = json::member(sourceBody, "name");
        const Json* channel = json::member(sourceBody, "channel");
        if (id && id->is_string()) list[0] = id->get<std::string>();
        if (path && path->is_string()) list[1] = path->get<std::string>();
        // Name and channel are applied after id and path, so they win when both are sent: id "a"
        // with name "b" leaves attribute 0 as "b".
        if (name && name->is_string()) list[0] = name->get<std::string>();
        if (channel && channel->is_number()) list[1] = json::formatNumber(channel->get<double>());
        next.setAttributes(list);
        p.SetSource(std::move(next));
      }
    }
    // The parameter is restarted even after a failed decode; in that case SetSource was never
    // called, so the old source runs again.
    p.Start();
    if (!st) return reply.setError(rpc::kBadRequest, "error set source " + st.message());
  }
  if (!dev.SaveEquipment(*f->equipment)) dev.Log().error("equipment not save");
}

// --- equipment -----------------------------------------------------------------------------

void setEquipment(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::optional<int64_t> index, pz;
  std::string code, description;
  std::optional<std::string> key;
  params::Decoder d(params);
  d.integer("index", index)
      .text("code", code)
      .text("description", description)
      .integer("pz", pz)
      .text("key", key);
  if (!decoded(dev, d, reply, false)) return;
  if (!required(index.has_value(), "the 'index' field is empty", dev.Log(), reply)) return;
  // An explicit code equal to the index text is rejected, yet an empty code becomes that same
  // text. Example: index 5 with code "5" fails, while index 5 with no code stores "5".
  if (code == std::to_string(*index)) return reply.setError(rpc::kBadRequest, "'index' = 'code'");
  if (code.empty()) code = std::to_string(*index);
  std::lock_guard config(dev.ConfigLock());
  equipment::EquipmentPtr target;
  // The scan does not stop at the target, so the code is checked against every other equipment.
  for (const auto& [i, e] : dev.Equipments()) {
    if (e->Index() == *index) {
      target = e;
    } else if (e->Code() == code) {
      return reply.setError(rpc::kBadRequest, "code already in use");
    }
  }
  if (!target) {
    dev.Log().debug(fmt::format("equipments not found index ({})", *index));
    return reply.setError(rpc::kBadRequest, "equipments not found");
  }
  if (target->Change()) return reply.setError(rpc::kBadRequest, kChanged);
  target->SetCode(code);
  target->SetDescription(description);
  // A missing pz stores 0, and a missing key passes nullopt to SetKey.
  target->SetPz(pz.value_or(0));
  target->SetKey(key);
  if (!dev.SaveEquipment(*target)) return reply.setError(rpc::kBadRequest, "equipment save error");
  Json result = Json::object();
  result["exp"] =
      dev.Runtime().clock.nowMs() / 1000 + 60;  // seconds, as the clients of this method expect
  result["result"] = target->ToJson();
  reply.Result = std::move(result);
}

void setEqDescription(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::string code, description;
  params::Decoder d(params);
  d.text("code", code).text("description", description);
  if (!decoded(dev, d, reply, false)) return;
  if (!required(!code.empty(), "the 'code' field is empty", dev.Log(), reply)) return;
  std::lock_guard config(dev.ConfigLock());
  // Only the first equipment with the code is changed; an empty description is accepted. The save
  // result is ignored, and no Result is set on success.
  for (const auto& [i, e] : dev.Equipments()) {
    if (e->Code() != code) continue;
    if (e->Change()) return reply.setError(rpc::kBadRequest, kChanged);
    e->SetDescription(description);
    dev.SaveEquipment(*e);
    return;
  }
  reply.setError(rpc::kBadRequest, "equipment not found");
}

void setVariables(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  const Json object = params.is_object() ? params : Json::object();
  const Json* codeJson = json::member(object, "code");
  const Json* indexJson = json::member(object, "index");
  std::optional<std::string> code;
  std::optional<int64_t> index;
  if (codeJson && codeJson->is_string() && !codeJson->get<std::string>().empty())
    code = codeJson->get<std::string>();
  if (indexJson && indexJson->is_number()) index = static_cast<int64_t>(indexJson->get<double>());
  if (!required(code || index, "the 'code' and 'index' field is empty", dev.Log(), reply)) return;
  const Json* list = json::member(object, "variables");
  if (!required(list && !list->is_null(), "the 'variables' field is empty", dev.Log(), reply))
    return;
  if (!list->is_array())
    return reply.setError(rpc::kBadRequest, "the 'variables' field is invalid");
  std::lock_guard config(dev.ConfigLock());
  equipment::EquipmentPtr target;
  // The first equipment matching code or index is used. This differs from getVariableList, where
  // the last match wins.
  for (const auto& [i, e] : dev.Equipments()) {
    if ((code && e->Code() == *code) || (index && e->Index() == *index)) {
      target = e;
      break;
    }
  }
  if (!target) {
    dev.Log().debug(fmt::format("equipments not found. code ({})", code.value_or("")));
    return reply.setError(rpc::kBadRequest, "equipments not found");
  }
  if (target->Change()) return reply.setError(rpc::kBadRequest, kChanged);
  std::vector<vars::Variable> changed;
  // An entry is skipped if it is not an object, has no string name, names an unknown variable or
  // names a read-only one. A missing value sets the variable to null.
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;  // not an entry: skipped
    const Json* name = json::member(entry, "name");
    if (!name || !name->is_string()) continue;
    auto v = target->Variable(name->get<std::string>());
    if (!v || v->readOnly) continue;
    const Json* value = json::member(entry, "value");
    v->value = value ? *value : Json();
    changed.push_back(std::move(*v));
  }
  // The equipment is restarted only when a save succeeds. The reply is true even when no entry
  // changed anything.
  if (!changed.empty()) {
    target->SetVariables(changed);
    if (dev.SaveEquipment(*target)) {
      target->Stop();
      target->Start();
    }
  }
  reply.Result = respond(dev.Runtime().clock.nowMs(), true);
}

void equipmentCreate(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::string algorithm, type;
  std::optional<int64_t> index;
  std::optional<std::string> parametersText, variablesText;
  params::Decoder d(params);
  d.text("algorithm", algorithm)
      .text("type", type)
      .integer("index", index)
      .text("parameters", parametersText)
      .text("variables", variablesText);
  if (!decoded(dev, d, reply, false)) return;
  if (!required(!algorithm.empty(), "the 'algorithm' field is empty", dev.Log(), reply)) return;
  if (!required(!type.empty(), "the 'type' field is empty", dev.Log(), reply)) return;
  if (!required(index.has_value(), "the 'index' field is empty", dev.Log(), reply)) return;
  std::lock_guard config(dev.ConfigLock());
  // The sign is checked before the cast to uint64, which would turn -1 into a huge index.
  if (*index < 0 || dev.EquipmentById(static_cast<uint64_t>(*index)))
    return reply.setError(rpc::kBadRequest, "index busy");
  if (!dev.Runtime().registry.Find(algorithm))
    return reply.setError(rpc::kBadRequest, "the 'algorithm' not found");
  auto e = std::make_shared<equipment::Equipment>();
  // Parameters and variables arrive as JSON text. Every element must decode, or the call fails
  // before any equipment is added.
  if (parametersText && !parametersText->empty()) {
    auto doc = json::parse(*parametersText);
    std::vector<parameter::ParameterPtr> list;
    Status st = doc.status();
    if (st && !doc->is_array())
      st = Error("json: cannot unmarshal " + json::typeName(*doc) + " into []parameter.Model");
    if (st) {
      for (const auto& pj : *doc) {
        auto p = parameter::Parameter::FromJson(pj, *index, dev.Log());
        if (!p) {
          st = p.error();
          break;
        }
        list.push_back(*p);
      }
    }
    if (!st)
      return reply.setError(rpc::kBadRequest,
                            fmt::format("error unmarshal parameters {}", st.message()));
    e->ReplaceParameters(std::move(list));
  }
  if (variablesText && !variablesText->empty()) {
    auto doc = json::parse(*variablesText);
    std::vector<vars::Variable> list;
    Status st = doc.status();
    if (st && !doc->is_array())
      st = Error("json: cannot unmarshal " + json::typeName(*doc) + " into []vars.Model");
    if (st) {
      for (const auto& vj : *doc) {
        auto v = vars::Variable::fromJson(vj);
        if (!v) {
          st = v.error();
          break;
        }
        list.push_back(std::move(*v));
      }
    }
    if (!st)
      return reply.setError(rpc::kBadRequest,
                            fmt::format("error unmarshal variables {}", st.message()));
    e->SetVariables(list);
  }
  e->SetAlgorithm(algorithm);
  e->SetType(type);
  e->SetIndex(*index);
  // The new equipment's code is always its index as text.
  e->SetCode(std::to_string(*index));
  // The equipment is added before Init. It is saved only when Init returns true, and started
  // either way.
  dev.AddEquipment(e);
  if (e->Init(dev.EquipmentOwner())) dev.SaveEquipment(*e);
  e->Start();
  reply.Result = respond(dev.Runtime().clock.nowMs(), true);
}

void equipmentDelete(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  uint64_t index = 0;
  params::Decoder d(params);
  // The index is decoded as unsigned and capped at the int64 maximum. Decoder errors are returned
  // directly, without the debug logging done by decoded().
  d.bounded("index", index, std::numeric_limits<int64_t>::max(), "uint");  // unsigned
  if (auto st = d.status(); !st) return reply.setError(rpc::kBadRequest, st.message());
  // The has check is needed because 0, the default, is also a valid index.
  if (!required(d.has("index"), "the 'index' field is empty", dev.Log(), reply)) return;
  std::lock_guard config(dev.ConfigLock());
  auto e = dev.EquipmentById(index);
  if (!e) {
    dev.Log().debug(fmt::format("equipments not found index ({})", index));
    return reply.setError(rpc::kBadRequest, "equipment not found");
  }
  // Stop and Destroy run before the entry is removed from the device. No Result is set.
  e->Stop();
  e->Destroy();
  dev.DeleteEquipments(index);
}

}  // namespace klv::device::configMethods
