#include "model/parameter.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "model/equipment.hpp"
#include "platform/files.hpp"

namespace klv::parameter {

Result<std::shared_ptr<Parameter>> Parameter::FromJson(const Json& j, int64_t equipmentIndex,
                                                       const Logger& log) {
  if (!j.is_object())
    return Error("json: cannot unmarshal " + json::typeName(j) + " into parameter.Model");
  auto p = std::make_shared<Parameter>();
  json::Reader r(j, "parameter.Model");
  r.read("name", p->name_);
  r.read("channel", p->channel_);
  r.read("essence", p->essence_);
  r.read("measure", p->measure_);
  r.read("rate", p->rate_);
  r.read("enable", p->enable_);
  r.read("block", p->block_);
  r.read("description", p->description_);
  r.read("group", p->group_);
  r.readRaw("hint", p->hint_);
  bool isVirtual = false;
  r.read("virtual", isVirtual);
  if (!r.ok()) return r.status().error();
  if (isVirtual) {
    return Error(fmt::format("virtual parameter detected in index: {} par: {} channel: {}",
                             equipmentIndex, p->name_, p->channel_));
  }
  if (const Json* list = r.find("list"); list && !list->is_null()) {
    if (!list->is_array()) return Error("json: cannot unmarshal " + json::typeName(*list) + " into field parameter.Model.list");
    p->list_ = *list;
  }
  if (const Json* a = r.find("alarm"); a && !a->is_null()) {
    auto rec = alarm::Record::fromJson(*a);
    if (!rec) return rec.error();
    p->alarm_ = std::move(*rec);
  }
  if (const Json* s = r.find("source"); s && !s->is_null()) {
    auto rec = source::Record::fromJson(*s);
    if (!rec) return rec.error();
    p->source_ = std::move(*rec);
  }
  if (const Json* t = r.find("transform"); t && !t->is_null()) {
    auto rec = transform::Record::fromJson(*t);
    if (!rec) return rec.error();
    p->transform_ = std::move(*rec);
  }
  if (const Json* h = r.find("hooks"); h && !h->is_null()) {
    auto rec = hooks::Record::fromJson(*h);
    if (!rec) return rec.error();
    p->hooks_ = std::move(*rec);
  }
  if (const Json* t = r.find("target"); t && !t->is_null()) {
    auto rec = target::Record::fromJson(*t);
    if (!rec) return rec.error();
    auto state = std::make_unique<TargetState>(TargetState{std::move(*rec), {}, true});
    if (const Json* a = json::member(*t, "automation"); a && !a->is_null()) {
      state->automationNull = false;
      std::map<uint64_t, automation::Record> flows;
      std::optional<Error> failure;
      if (!a->is_array()) {
        failure = Error("json: cannot unmarshal " + json::typeName(*a) + " into []automation.Model");
      } else {
        for (const auto& e : *a) {
          auto flow = automation::Record::fromJson(e);
          if (!flow) {
            failure = flow.error();
            break;
          }
          uint64_t num = flow->flowNum;
          flows[num] = std::move(*flow);
        }
      }
      if (failure) {
        log.error(fmt::format("failed to decode automation index:{}, name:{}", equipmentIndex,
                              p->name_),
                  {{"error", failure->message()}});
      } else {
        state->flows = std::move(flows);
      }
    }
    p->target_ = std::move(state);
  }
  return p;
}

Json Parameter::ToJson() const {
  Json j = Json::object();
  j["name"] = name_;
  j["channel"] = channel_;
  j["essence"] = essence_;
  j["measure"] = measure_;
  j["rate"] = rate_;
  j["enable"] = enable_;
  j["block"] = block_;
  j["description"] = description_;
  j["group"] = group_;
  j["hint"] = hint_;
  j["list"] = list_;
  j["alarm"] = alarm_ ? alarm_->toJson() : Json();
  j["source"] = source_ ? source_->toJson() : Json();
  j["transform"] = transform_.toJson();
  j["hooks"] = hooks_ ? hooks_->toJson() : Json();
  if (target_) {
    Json t = target_->target.toJson();
    if (target_->flows.empty() && target_->automationNull) {
      t["automation"] = nullptr;
    } else {
      Json flows = Json::array();
      for (const auto& [num, flow] : target_->flows) flows.push_back(flow.toJson());
      t["automation"] = std::move(flows);
    }
    j["target"] = std::move(t);
  } else {
    j["target"] = nullptr;
  }
  j["virtual"] = virtual_;
  return j;
}

bool Parameter::Init(equipment::Equipment& owner) {
  owner_ = &owner;
  return false;
}

Logger Parameter::Log() const {
  Logger base = owner_ ? owner_->Log() : Logger();
  return base.with("subsystem", "parameter").with("name", name_).with("channel", channel_);
}

types::Value Parameter::Value() const {
  std::lock_guard lock(mu_);
  return state_.toValue(name_, channel_);
}

void Parameter::LoadFromLibrary(const std::string& directory, const std::string& algorithm) {
  auto text = files::read(std::filesystem::path(directory) / "equipments.json");
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  const Json* entries = json::member(*doc, "equipments");
  if (!entries || !entries->is_array()) return;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* alg = json::member(entry, "algorithm");
    const Json* type = json::member(entry, "type");
    const Json* body = json::member(entry, "json");
    if (!alg || !alg->is_string() || !type || !type->is_string() || !body || !body->is_string())
      continue;
    if (alg->get<std::string>() != algorithm || type->get<std::string>() != algorithm) continue;
    auto list = json::parse(body->get<std::string>());
    if (!list || !list->is_array()) return;
    std::vector<std::shared_ptr<Parameter>> parsed;
    Logger quiet;
    for (const auto& pj : *list) {
      auto p = FromJson(pj, 0, quiet);
      if (!p) return;  // a library entry that does not read stops the walk
      parsed.push_back(*p);
    }
    for (const auto& lib : parsed) {
      if (lib->name_ != name_ || lib->essence_ != essence_) continue;
      alarm_ = lib->alarm_;
      source_ = lib->source_;
      description_ = lib->description_;
      measure_ = lib->measure_;
      rate_ = lib->rate_;
      transform_ = lib->transform_;
      hooks_ = lib->hooks_;
      block_ = lib->block_;
      target_ = lib->target_ ? std::make_unique<TargetState>(*lib->target_) : nullptr;
      break;
    }
  }
}

}  // namespace klv::parameter
