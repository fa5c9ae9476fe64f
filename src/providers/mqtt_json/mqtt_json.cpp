/*
 * Turns JSON objects that devices publish on MQTT topics into one parameter value per object
 * member. Subscribe and Unsubscribe count streams per topic and member name in topics_. A topic's
 * first stream creates a follower of the inner plain provider, and its last stream removes it;
 * both run on the followerOps_ strand after mu_ is released. Followers deliver whole messages to
 * receive, which puts one bus message for each stream of each member present. Commands go out
 * through the inner provider as a one-member object.
 */
#include "providers/mqtt_json/mqtt_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "bus/provider_metrics.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace klv::mqttJson {

types::Attributes attributes() {
  return {{0, {"topic", "MQTT topic", true}}, {1, {"parameter", "parameter", true}}};
}

Result<std::optional<std::string>> memberText(const Json& v) {
  using Text = std::optional<std::string>;
  if (v.is_string()) return Text(v.get<std::string>());
  if (v.is_boolean()) return Text(v.get<bool>() ? "true" : "false");
  // Unsigned is tested first because an unsigned number also passes is_number_integer, and
  // 18446744073709551615 would come out negative through int64.
  if (v.is_number_unsigned()) return Text(std::to_string(v.get<uint64_t>()));
  if (v.is_number_integer()) return Text(std::to_string(v.get<int64_t>()));
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return Error("unknown value type: float64");
    // The shortest form that reads back the same number, never with an exponent.
    char buf[400];
    // For example 0.1 gives "0.1" and 1e20 gives "100000000000000000000"; 400 bytes hold even the
    // longest finite fixed form, the smallest subnormal, at under 330 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return Text(std::string(buf, r.ptr));
  }
  if (v.is_null()) return Text();
  return Error(std::string("unknown value type: ") +
               (v.is_object() ? "map[string]interface {}" : "[]interface {}"));
}

namespace {}  // namespace

Provider::Provider(model::Runtime& runtime)
    : rt_(runtime),
      inner_(std::make_shared<mqttBasic::Provider>(runtime)),
      tasks_(runtime.executor) {}

Provider::~Provider() {
  tasks_.stop();
  followerOps_.finish();
}

bool Provider::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "provider_mqtt_json");
  // The inner plain provider is hosted by this same equipment; save is true when either this step
  // or the enforcement changed a variable.
  bool save = inner_->New(std::make_unique<mqttBasic::EquipmentHost>(equipment, true));
  // Commands always go to "<topic>/set"; the setting is not the client's to change.
  save |= mqttBasic::enforce(equipment, {"set"});
  return save;
}

types::Attributes Provider::Attributes() const {
  return attributes();
}

void Provider::Start() {
  if (!equipment_) return;
  globalId_ = equipment_->GlobalId();
  index_ = equipment_->Index();
  received_.store(&bus::valuesReceived(rt_.metrics, globalId_, index_, "provider_mqtt_json"));
  tasks_.restart();
  inner_->Start();
  rt_.bus.Init(globalId_, index_, shared_from_this());
}

void Provider::Stop() {
  inner_->Stop();
  tasks_.stop();
  followerOps_.finish();  // the followers stay in step with the topics
  // topics_ and its followers are kept across a stop, and the task group is ready again before
  // Start, so Subscribe and Unsubscribe calls made in between still reach the strand.
  tasks_.restart();
}

void Provider::Destroy() {
  Stop();
  inner_->Destroy();
  equipment_ = nullptr;
}

Status Provider::Subscribe(const source::AttributeList& a) {
  if (!a[0]) {
    log_.error("Subscribe. attribute[0] = nil. return");
    return {};
  }
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  uint64_t topicHash = common::Hash(source::kProvider, index_, mqttBasic::topicAttributes(*a[0]));
  std::shared_ptr<bus::VirtualParameter> fresh;
  {
    std::unique_lock lock(mu_);
    auto it = topics_.find(topicHash);
    if (it == topics_.end()) {
      Topic t;
      std::weak_ptr<Provider> weak = weak_from_this();
      t.follower = mqttBasic::innerFollower(
          rt_, globalId_, index_, log_, *a[0],
          [weak, topicHash](const std::string& payload, int64_t time, const bus::ContextPtr& ctx) {
            if (auto self = weak.lock()) self->receive(topicHash, payload, time, ctx);
          });
      fresh = t.follower;
      it = topics_.emplace(topicHash, std::move(t)).first;
    }
    // A missing member name counts as the empty name. The count lets the same stream subscribe
    // twice, and it then needs two Unsubscribe calls before it is dropped.
    ++it->second.members[a[1].value_or("")][hash];
  }
  // The new follower subscribes on the strand, outside mu_ and off the thread the bus called in
  // on.
  if (fresh) followerOps_.post([fresh] { fresh->Subscribe(); });
  return {};
}

void Provider::Unsubscribe(const source::AttributeList& a) {
  if (!a[0]) return;
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  uint64_t topicHash = common::Hash(source::kProvider, index_, mqttBasic::topicAttributes(*a[0]));
  std::shared_ptr<bus::VirtualParameter> gone;
  {
    std::unique_lock lock(mu_);
    auto it = topics_.find(topicHash);
    if (it == topics_.end()) return;
    auto member = it->second.members.find(a[1].value_or(""));
    if (member != it->second.members.end()) {
      auto h = member->second.find(hash);
      if (h != member->second.end() && --h->second <= 0) member->second.erase(h);
      if (member->second.empty()) it->second.members.erase(member);
    }
    if (!it->second.members.empty()) return;
    gone = std::move(it->second.follower);
    topics_.erase(it);
  }
  followerOps_.post([gone] { gone->UnSubscribe(); });
}

void Provider::receive(uint64_t topicHash, const std::string& payload, int64_t time,
                       const bus::ContextPtr& ctx) {
  auto doc = json::parse(payload);
  if (!doc || !doc->is_object()) {
    std::string why =
        doc ? "json: cannot unmarshal " + json::typeName(*doc) + " into map" : doc.message();
    log_.error(fmt::format("error unmarshalling payload: {} ({})", why, strings::clip(payload)));
    return;
  }
  std::map<std::string, std::map<uint64_t, int>> members;
  {
    std::shared_lock lock(mu_);
    auto it = topics_.find(topicHash);
    if (it == topics_.end()) return;
    // Copied so the bus is fed without holding mu_; a topic unsubscribed in the meantime drops the
    // message.
    members = it->second.members;
  }
  // The object itself is what readers of full_message get.
  auto context = std::make_shared<bus::Context>(ctx ? *ctx : bus::Context{});
  context->fullMessage = json::dump(*doc);
  std::vector<bus::Message> out;
  for (const auto& [name, hashes] : members) {
    auto v = doc->find(name);  // member names are matched exactly
    if (v == doc->end()) continue;
    auto text = memberText(*v);
    // Members are visited in name order, so an object or array member stops the message there:
    // members after it get nothing, and those before it are still sent.
    if (!text) {
      log_.warn(text.message());
      break;
    }
    if (!*text) break;  // null ends the message
    // With members "h" and "t" followed, {"t":21.5,"h":40} gives "40" to each stream of "h" and
    // "21.5" to each stream of "t", all sharing one context.
    for (const auto& [hash, count] : hashes)
      out.push_back(bus::Message{globalId_, index_, hash, **text, time, context});
  }
  if (out.empty()) return;
  if (auto* received = received_.load()) received->inc(out.size());
  rt_.bus.PutAll(std::move(out));
}

void Provider::SendCommand(const source::AttributeList& a, const Json& command, bool retained) {
  if (!a[0]) return;
  Json object = Json::object();
  // Example: topic "dev/1", member "t", command 5. The inner provider gets the text {"t":5} for
  // "dev/1" and publishes it under its command setting, which New pins to "set".
  object[a[1].value_or("")] = command;
  inner_->SendCommand(mqttBasic::topicAttributes(*a[0]), Json(json::dump(object)), retained);
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

}  // namespace klv::mqttJson
