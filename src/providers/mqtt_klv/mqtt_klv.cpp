#include "providers/mqtt_klv/mqtt_klv.hpp"

#include <fmt/format.h>

#include "bus/value.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"
#include "rpc/cipher.hpp"

namespace klv::mqttKlv {

namespace {

constexpr int64_t kRequestLifeMs = 30'000;

enum Slot { kCode = 0, kParameter = 1, kChannel = 2, kKey = 3, kGlobalId = 4 };

// "name.channel", as the value records of the followed parameters are matched.
std::string parameterKey(const source::AttributeList& a) {
  if (!a[kChannel]) return *a[kParameter];
  return *a[kParameter] + "." + *a[kChannel];
}

// The requests of a command text: an array of them, or one.
std::optional<std::vector<request::Model>> decodeRequests(const std::string& text) {
  auto doc = json::parse(text);
  if (doc && doc->is_array()) {
    std::vector<request::Model> out(doc->size());
    bool ok = true;
    for (size_t i = 0; ok && i < doc->size(); ++i)
      ok = static_cast<bool>(request::Decode(json::dump((*doc)[i]), out[i]));
    if (ok) return out;
  }
  request::Model one;
  if (!request::Decode(text, one)) return std::nullopt;
  return std::vector<request::Model>{std::move(one)};
}

}  // namespace

types::Attributes attributes() {
  return {{0, {"code", "equipment code", true}},
          {1, {"parameter", "parameter name", true}},
          {2, {"channel", "channel", false}},
          {3, {"key", "encryption key", false}},
          {4, {"global_id", "global id", false}}};
}

std::string valueTopic(const std::string& location, const std::string& code) {
  return "/" + location + "+/values/" + code;
}

Provider::Provider(model::Runtime& runtime)
    : rt_(runtime),
      inner_(std::make_shared<mqttBasic::Provider>(runtime)),
      tasks_(runtime.executor) {}

Provider::~Provider() {
  tasks_.stop();
}

bool Provider::New(equipment::Equipment& equipment) {
  std::unique_lock lock(mu_);
  equipment_ = &equipment;
  owner_ = equipment.Device();
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "provider_mqtt_klv");
  bool save = inner_->New(std::make_unique<mqttBasic::EquipmentHost>(equipment, true));
  save |= equipment.checkVariables({
      vars::Declaration::text("location", "mqtt topic location", ""),
      {"isDeviceMQTT", "boolean", "use device MQTT", 0, 0, Json(true)},
  });
  // Commands go to peers as requests; the inner provider's command topic is not used.
  save |= mqttBasic::enforce(equipment, {""});
  return save;
}

types::Attributes Provider::Attributes() const {
  return attributes();
}

Provider::Mode Provider::mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

void Provider::Start() {
  if (!equipment_) return;
  globalId_ = equipment_->GlobalId();
  index_ = equipment_->Index();
  Mode m;
  auto location = equipment_->Variable("location");
  auto device = equipment_->Variable("isDeviceMQTT");
  m.location = location && location->value.is_string() ? location->value.get<std::string>() : "";
  m.device = device && device->value.is_boolean() && device->value.get<bool>();
  if (m.device) {
    if (owner_) m.location = owner_->Location();
  }
  {
    std::unique_lock lock(mu_);
    mode_ = m;
  }
  tasks_.restart();
  if (!m.device) inner_->Start();
  rt_.bus.Init(globalId_, index_, shared_from_this());
}

void Provider::Stop() {
  inner_->Stop();
  tasks_.stop();
  std::map<uint64_t, Topic> gone;
  Mode m;
  {
    std::unique_lock lock(mu_);
    gone.swap(topics_);
    m = mode_;
  }
  topicOps_.clear();
  // The bus subscribes every live stream again at the next start.
  for (auto& [hash, t] : gone) {
    if (t.follower) t.follower->UnSubscribe();
    if (m.device && owner_ && t.subscription)
      (void)owner_->Unsubscribe(t.topic.substr(1 + m.location.size()), t.subscription);
  }
  tasks_.restart();
}

void Provider::Destroy() {
  Stop();
  inner_->Destroy();
  std::unique_lock lock(mu_);
  equipment_ = nullptr;
}

Status Provider::Subscribe(const source::AttributeList& a) {
  if (!a[kCode]) {
    log_.error("Subscribe. attribute[0] = nil. return");
    return {};
  }
  if (!a[kParameter]) {
    log_.error("Subscribe. attribute[1] = nil. return");
    return {};
  }
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  bool fresh = false;
  uint64_t topicHash;
  {
    std::unique_lock lock(mu_);
    std::string topic = valueTopic(mode_.location, *a[kCode]);
    topicHash = common::Hash(source::kProvider, index_, mqttBasic::topicAttributes(topic));
    auto it = topics_.find(topicHash);
    if (it == topics_.end()) {
      Topic t;
      t.topic = topic;
      it = topics_.emplace(topicHash, std::move(t)).first;
      fresh = true;
    }
    ++it->second.keys[parameterKey(a)][hash];
  }
  if (fresh) topicOps_.post([this, topicHash] { follow(topicHash); });
  return {};
}

void Provider::Unsubscribe(const source::AttributeList& a) {
  if (!a[kCode] || !a[kParameter]) return;
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  uint64_t topicHash;
  {
    std::unique_lock lock(mu_);
    topicHash = common::Hash(source::kProvider, index_,
                             mqttBasic::topicAttributes(valueTopic(mode_.location, *a[kCode])));
    auto it = topics_.find(topicHash);
    if (it == topics_.end()) return;
    auto key = it->second.keys.find(parameterKey(a));
    if (key == it->second.keys.end()) return;
    auto h = key->second.find(hash);
    if (h != key->second.end() && --h->second <= 0) key->second.erase(h);
    if (key->second.empty()) it->second.keys.erase(key);
  }
  // The record goes only if nobody wanted the topic again meanwhile.
  topicOps_.post([this, topicHash] { unfollow(topicHash); });
}

void Provider::follow(uint64_t topicHash) {
  std::string topic;
  Mode m;
  {
    std::unique_lock lock(mu_);
    auto it = topics_.find(topicHash);
    if (it == topics_.end()) return;
    m = mode_;
    topic = it->second.topic;
    if (!m.device) {
      std::weak_ptr<Provider> weak = weak_from_this();
      it->second.follower = mqttBasic::innerFollower(
          rt_, globalId_, index_, log_, topic,
          [weak, topicHash](const std::string& payload, int64_t time, const bus::ContextPtr&) {
            if (auto self = weak.lock()) self->receive(topicHash, payload, time);
          });
    }
  }
  if (!m.device) {
    std::shared_ptr<bus::VirtualParameter> follower;
    {
      std::shared_lock lock(mu_);
      if (auto it = topics_.find(topicHash); it != topics_.end()) follower = it->second.follower;
    }
    if (follower) follower->Subscribe();
    return;
  }
  if (!owner_) return;
  std::weak_ptr<Provider> weak = weak_from_this();
  // The channel adds its own location in front of the relative topic.
  auto sub = owner_->Subscribe(topic.substr(1 + m.location.size()),
                               [weak, topicHash](const std::string&, const std::string& payload) {
                                 if (auto self = weak.lock())
                                   self->receive(topicHash, payload, self->rt_.clock.nowMs());
                               });
  {
    std::unique_lock lock(mu_);
    if (auto it = topics_.find(topicHash); it != topics_.end()) it->second.subscription = sub.id;
  }
  if (!sub.status) log_.error("Error subscribing to topic", {{"error", sub.status.message()}});
}

void Provider::unfollow(uint64_t topicHash) {
  Topic gone;
  Mode m;
  {
    std::unique_lock lock(mu_);
    auto it = topics_.find(topicHash);
    if (it == topics_.end() || !it->second.keys.empty()) return;
    gone = std::move(it->second);
    topics_.erase(it);
    m = mode_;
  }
  if (gone.follower) {
    gone.follower->UnSubscribe();
    return;
  }
  if (!m.device || !owner_ || !gone.subscription) return;
  if (Status st = owner_->Unsubscribe(gone.topic.substr(1 + m.location.size()), gone.subscription);
      !st)
    log_.error("Error unsubscribing to topic", {{"error", st.message()}});
}

void Provider::receive(uint64_t topicHash, const std::string& payload, int64_t time) {
  std::vector<types::Value> records;
  auto doc = json::parse(payload);
  std::string why;
  if (!doc)
    why = doc.message();
  else if (!doc->is_array())
    why = "json: cannot unmarshal " + json::typeName(*doc) + " into Go value of type []model.Value";
  else
    for (const auto& item : *doc) {
      auto v = types::Value::fromJson(item);
      if (!v) {
        why = v.message();
        break;
      }
      records.push_back(std::move(*v));
    }
  if (!why.empty()) {
    log_.error(fmt::format("error unmarshalling payload: {} ({})", why, strings::clip(payload)));
    return;
  }
  std::map<std::string, std::map<uint64_t, int>> keys;
  {
    std::shared_lock lock(mu_);
    auto it = topics_.find(topicHash);
    if (it == topics_.end()) return;
    keys = it->second.keys;
  }
  std::vector<bus::Message> out;
  for (const auto& v : records) {
    if (!v.value || !v.deposit) continue;
    auto wanted = keys.find(v.name + "." + std::to_string(v.channel));
    if (wanted == keys.end()) continue;
    auto ctx = std::make_shared<bus::Context>();
    ctx->fullMessage = json::dump(v.toJson());
    for (const auto& [hash, count] : wanted->second)
      out.push_back(bus::Message{globalId_, index_, hash, std::to_string(*v.value), time, ctx});
  }
  if (out.empty()) return;
  // In device mode this runs on the network thread, which must not wait for room: what does not
  // fit now is handed to a task that may.
  size_t i = 0;
  while (i < out.size() && rt_.bus.TryPut(out[i])) ++i;
  if (i == out.size()) return;
  std::vector<bus::Message> rest(std::make_move_iterator(out.begin() + i),
                                 std::make_move_iterator(out.end()));
  tasks_.spawn([this, rest = std::move(rest)](std::stop_token stop) mutable {
    rt_.bus.PutAll(std::move(rest), stop);
  });
}

bool Provider::maySend(const source::AttributeList& a) const {
  if (!a[kCode] || !a[kParameter]) return false;
  if (!a[kGlobalId] || !a[kKey]) {
    log_.debug("sending parameter not fill");
    return false;
  }
  if (!mode().device) {
    log_.warn("sending to a non-project is prohibited");
    return false;
  }
  return true;
}

Provider::Prepared Provider::prepare(const source::AttributeList& a, request::Model& r,
                                     bool channelRequired) {
  if (!r.ParamsRaw.is_object()) {
    if (!r.ParamsRaw.is_null()) log_.error("Error decoding request parameters");
    return Prepared::skip;
  }
  r.Id = ++rt_.peerRequestIds;
  Json& params = r.ParamsRaw;
  params["exp"] = rt_.clock.nowMs() + kRequestLifeMs;
  params["equipment_code"] = *a[kCode];
  if (auto data = params.find("data"); data != params.end() && data->is_object()) {
    (*data)["code"] = *a[kCode];
    (*data)["name"] = *a[kParameter];
    auto channel = a[kChannel] ? strings::parseInt(*a[kChannel]) : std::nullopt;
    if (channel)
      (*data)["channel"] = *channel;
    else if (channelRequired) {
      log_.error("Error converting data to int");
      return Prepared::skip;
    }
  }
  r.Source = mode().location + globalId_;
  r.Destination = *a[kGlobalId];
  Json data = params.contains("data") ? params["data"] : Json();
  std::string enciphered = rpc::KeyEncrypt(*a[kKey], json::dump(data));
  if (enciphered.empty()) {
    log_.error("Error encoding request data parameter");
    return Prepared::stop;
  }
  params["data"] = enciphered;
  return Prepared::ok;
}

void Provider::publish(const source::AttributeList& a, const request::Model& r, bool retained) {
  Status st = owner_ ? owner_->Publish(*a[kGlobalId] + "/rpc", request::Encode(r), retained)
                     : Status(Error("no device"));
  if (!st) log_.error("Error subscribing to topic", {{"error", st.message()}});
}

void Provider::SendCommand(const source::AttributeList& a, const Json& command, bool retained) {
  if (!maySend(a)) return;
  if (!command.is_string()) {
    log_.error("SendCommand payload is not a string");
    return;
  }
  const std::string& text = command.get_ref<const std::string&>();
  auto requests = decodeRequests(text);
  if (!requests) {
    log_.error(fmt::format("Error unmarshalling payload {}", strings::clip(text)));
    return;
  }
  for (auto& r : *requests) {
    Prepared p = prepare(a, r, true);
    if (p == Prepared::stop) return;
    if (p == Prepared::ok) publish(a, r, retained);
  }
}

void Provider::SendCommandWithResult(const source::AttributeList& a, request::Model r,
                                     bool retained, Handler handler) {
  if (!maySend(a)) return;
  if (prepare(a, r, false) != Prepared::ok) return;
  rt_.responses.Add(globalId_, r.Id, *a[kKey], std::move(handler));
  publish(a, r, retained);
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

}  // namespace klv::mqttKlv
