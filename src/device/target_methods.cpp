// Target set-point and automation flow methods of a device.
#include <fmt/format.h>

#include <algorithm>

#include "device/handlers.hpp"
#include "device/param_lookup.hpp"
#include "model/automation.hpp"
#include "platform/strings.hpp"

namespace klv::device::targetMethods {

using namespace lookup;

namespace {

constexpr const char* kNotFound = "parameter not found";
constexpr const char* kNoTarget = "target not supported";

Json stateResult(int64_t nowMs) {
  Json j = Json::object();
  j["state"] = true;
  j["exp"] = nowMs + 60'000;
  return j;
}

// The parameter with a target that a get method names; otherwise the reply says why.
std::optional<Found> withTarget(const HandlerContext& dev, const ParAddress& a,
                                response::Model& reply) {
  auto f = findParameter(dev, a);
  if (!f || !f->parameter) {
    dev.Log().debug(notFound(a));
    reply.setError(rpc::kBadRequest, kNotFound);
    return std::nullopt;
  }
  if (!f->parameter->Target()) {
    reply.setError(rpc::kBadRequest, kNoTarget);
    return std::nullopt;
  }
  return f;
}

// The parameter with a target that a set or apply method changes: for the set method its
// equipment file must not have changed from outside; a virtual parameter is refused.
std::optional<Found> changeableTarget(const HandlerContext& dev, const ParAddress& a,
                                      response::Model& reply, bool save) {
  auto f = findParameter(dev, a);
  if (!f || !f->parameter) f = findParameter(dev, a, true);
  const char* refusal = !f                                    ? kNotFound
                        : save && f->equipment->Change()      ? kChanged
                        : !f->parameter                       ? kNotFound
                        : f->parameter->ChangesUnauthorized() ? kVirtual
                        : !f->parameter->Target()             ? kNoTarget
                                                              : nullptr;
  if (!refusal) return f;
  dev.Log().debug(refusal);
  reply.setError(rpc::kBadRequest, refusal);
  return std::nullopt;
}

// The parameter with a target that a read method names by its address in `params`; otherwise
// the reply says why.
std::optional<Found> readTarget(HandlerContext& dev, const Json& params, response::Model& reply) {
  ParAddress a;
  params::Decoder d(params);
  address(d, a);
  if (!decoded(dev, d, reply, true) || !addressed(dev, a, reply)) return std::nullopt;
  return withTarget(dev, a, reply);
}

void saveEquipment(HandlerContext& dev, equipment::Equipment& e) {
  if (!dev.SaveEquipment(e)) dev.Log().debug("equipment not save");
}

}  // namespace

// --- target ---------------------------------------------------------------------------------

void getParTarget(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  auto f = readTarget(dev, params, reply);
  if (!f) return;
  Json result = Json::object();
  result["exp"] = dev.Runtime().clock.nowMs() + 60'000;
  // The target object alone: the flows have methods of their own.
  result["target"] = f->parameter->Target()->target.record().toJson();
  reply.Result = std::move(result);
}

void setParTarget(HandlerContext& dev, const Json& params, response::Model& reply, bool save) {
  ParAddress a;
  Json body;
  params::Decoder d(params);
  address(d, a);
  d.raw("target", body);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  if (!required(!body.is_null(), "the 'target' field is empty", dev.Log(), reply)) return;
  std::optional<int64_t> value;
  std::optional<std::string> cmd;
  params::Decoder td(body.is_object() ? body : Json::object());
  td.integer("value", value).text("cmd", cmd);
  if (!body.is_object()) {
    reply.setError(rpc::kBadRequest,
                   "json: cannot unmarshal " + json::typeName(body) + " into target.Target");
    return;
  }
  if (!decoded(dev, td, reply, false)) return;

  std::optional<Found> f;
  {
    std::lock_guard config(dev.ConfigLock());
    f = changeableTarget(dev, a, reply, save);
  }
  if (!f) return;
  // The command may wait for the field (a provider's send): the configuration lock, which every
  // changing method of the device takes, is not held across it.
  target::Target& target = *f->parameter->TargetObject();
  int64_t now = dev.Runtime().clock.nowMs();
  if (cmd) {
    std::string c = strings::lower(*cmd);
    Status st;
    if (c == "increase") {
      st = target.Increase(value);
    } else if (c == "decrease") {
      st = target.Decrease(value);
    } else {
      st = Error("unknown target command");
    }
    if (!st) {
      reply.setError(rpc::kBadRequest, st.message());
      return;
    }
    reply.Result = stateResult(now);
  } else {
    if (value) target.SetValue(*value);
    reply.Result = Json();
  }
  if (save) {
    std::lock_guard config(dev.ConfigLock());
    saveEquipment(dev, *f->equipment);
  }
}

// --- automation -----------------------------------------------------------------------------

void getParAutomation(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  auto f = readTarget(dev, params, reply);
  if (!f) return;
  Json flows = Json::array();
  for (const auto& flow : f->parameter->GoalAuto()) {
    Json j = flow->record().toJson();
    j["active"] = flow->Active();
    j["runLine"] = flow->RunLine();
    flows.push_back(std::move(j));
  }
  reply.Result = member("automation", std::move(flows), dev.Runtime().clock.nowMs());
}

void getParAutomationMeta(HandlerContext& dev, const Json&, response::Model& reply, bool) {
  Json ops = Json::array();
  for (const auto& op : automation::operations()) {
    Json o = Json::object();
    o["op"] = op.op;
    o["argType"] = op.argType;
    ops.push_back(std::move(o));
  }
  Json meta = Json::object();
  meta["operations"] = std::move(ops);
  meta["flowNums"] = 10;
  meta["exp"] = dev.Runtime().clock.nowMs() + 60'000;
  Json result = Json::object();
  result["meta"] = std::move(meta);
  reply.Result = std::move(result);
}

void getParAutomationLogs(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  ParAddress a;
  std::optional<int64_t> flowNum;
  params::Decoder d(params);
  address(d, a);
  d.integer("flowNum", flowNum);
  if (!decoded(dev, d, reply, true) || !addressed(dev, a, reply)) return;
  if (!required(flowNum.has_value(), "the 'flowNum' field is empty", dev.Log(), reply)) return;
  auto f = withTarget(dev, a, reply);
  if (!f) return;
  Json logs;
  if (*flowNum >= 0) {
    if (auto flow = f->parameter->GoalAutoFlow(static_cast<uint64_t>(*flowNum))) {
      logs = Json::array();
      for (const auto& rec : flow->Logs()) logs.push_back(rec.toJson());
    }
  }
  reply.Result = member("logs", std::move(logs), dev.Runtime().clock.nowMs());
}

void setParAutomation(HandlerContext& dev, const Json& params, response::Model& reply, bool save) {
  ParAddress a;
  Json list;
  params::Decoder d(params);
  address(d, a);
  d.raw("automation", list);
  if (!decoded(dev, d, reply, false) || !addressed(dev, a, reply)) return;
  if (!required(!list.is_null(), "the 'automation' field is empty", dev.Log(), reply)) return;
  if (!list.is_array()) {
    std::string message =
        "json: cannot unmarshal " + json::typeName(list) + " into []automation.Model";
    dev.Log().debug("Failed to decode automation", {{"error", message}});
    reply.setError(rpc::kBadRequest, message);
    return;
  }
  // What becomes of running flows happens after the configuration lock is released: a stop
  // waits for a step in progress, which may be commanding the field.
  struct FlowAction {
    automation::FlowPtr flow;
    bool start = false;  // stop and start again; otherwise stop
  };
  std::vector<FlowAction> actions;
  {
    std::lock_guard config(dev.ConfigLock());
    auto f = changeableTarget(dev, a, reply, save);
    if (!f) return;
    parameter::Parameter& p = *f->parameter;
    bool ended = false;  // by a failure or a command: nothing is written
    for (const auto& element : list) {
      auto rec = automation::Record::fromJson(element);
      if (!rec) {
        dev.Log().debug("Failed to decode automation", {{"error", strings::clip(rec.message())}});
        reply.setError(rpc::kBadRequest, rec.message());
        ended = true;
        break;
      }
      if (const Json* cmd = json::member(element, "cmd"); cmd && !cmd->is_null()) {
        // A command ends the list; nothing is written.
        std::string c = cmd->is_string() ? strings::lower(cmd->get<std::string>()) : std::string();
        if (auto flow = p.GoalAutoFlow(rec->flowNum); flow && (c == "stop" || c == "start"))
          actions.push_back({std::move(flow), c == "start"});
        reply.Result = stateResult(dev.Runtime().clock.nowMs());
        ended = true;
        break;
      }
      for (auto& ending : p.SetGoalAuto(*rec, save)) actions.push_back({std::move(ending), false});
      if (!save && rec->execute) {
        if (auto flow = p.GoalAutoFlow(rec->flowNum)) actions.push_back({std::move(flow), true});
      }
    }
    if (!ended) {
      if (save) saveEquipment(dev, *f->equipment);
      reply.Result = stateResult(dev.Runtime().clock.nowMs());
    }
  }
  for (const auto& action : actions) {
    if (action.start) {
      action.flow->Start(true);  // stops a run first
    } else {
      action.flow->Stop();
    }
  }
}

}  // namespace klv::device::targetMethods
