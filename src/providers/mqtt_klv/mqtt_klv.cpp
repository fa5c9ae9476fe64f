/*
 * Follows the value records that peers publish per equipment code, and sends them commands as
 * enciphered requests. Subscribe and Unsubscribe only edit the records in topics_ (code, then
 * "name.channel", then stream hashes) and call kick. One sync task at a time brings what is
 * followed in line with those records, calling follow and unfollow outside mu_. With isDeviceMQTT
 * off, topics are followed through an inner plain provider. With it on, they are followed through
 * the owning device's own subscriptions, and only then may commands be sent, published as requests
 * on "<global_id>/rpc" through that device. Incoming arrays of records reach receive, which offers
 * the matching values to values_.
 */
#include "providers/mqtt_klv/mqtt_klv.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bus/value.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"
#include "rpc/cipher.hpp"

namespace klv::mqttKlv {

namespace {

// How long a sent request stays valid: prepare sets its "exp" to now plus this, so a clock of 1000
// gives 31000.
constexpr int64_t kRequestLifeMs = 30'000;

enum Slot { kCode = 0, kParameter = 1, kChannel = 2, kKey = 3, kGlobalId = 4 };

// "name.channel", as the value records of the followed parameters are matched.
std::string parameterKey(const source::AttributeList& a) {
  // Callers check kParameter first. Parameter "temp" with channel "2" gives "temp.2", the same
  // form receive builds from a record's name and channel.
  if (!a[kChannel]) return *a[kParameter];
  return *a[kParameter] + "." + *a[kChannel];
}

// The requests of a command text: an array of them, or one.
std::optional<std::vector<request::Model>> decodeRequests(const std::string& text) {
  auto doc = json::parse(text);
  // An array counts only when every element decodes; otherwise the whole text is tried as one
  // request, so a single object still gives a list of one.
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
  // Location "L/" and code "C" give "/L/+/values/C"; follow later cuts off the leading "/" and the
  // location.
  return "/" + location + "+/values/" + code;
}

Provider::Provider(model::Runtime& runtime)
    : rt_(runtime),
      inner_(std::make_shared<mqttBasic::Provider>(runtime)),
      tasks_(runtime.executor),
      values_(runtime.bus, runtime.executor) {}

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
  // With isDeviceMQTT on, the owning device's location replaces the variable when there is a
  // device.
  if (m.device) {
    if (owner_) m.location = owner_->Location();
  }
  {
    std::unique_lock lock(mu_);
    mode_ = m;
  }
  tasks_.restart();
  values_.start(log_);
  if (!m.device) inner_->Start();
  {
    // What was recorded while stopped is followed now.
    std::unique_lock lock(mu_);
    running_ = true;
    kick();
  }
  rt_.bus.Init(globalId_, index_, shared_from_this());
}

void Provider::Stop() {
  {
    std::unique_lock lock(mu_);
    // Cleared first, so that kick refuses and a running sync returns at its next check.
    running_ = false;
  }
  inner_->Stop();
  tasks_.stop();
  values_.stop();
  // Every topic is given up; the records stay and are followed again at the next start.
  struct Followed {
    std::string topic;
    std::shared_ptr<bus::VirtualParameter> follower;
    uint64_t subscription;
  };
  std::vector<Followed> gone;
  Mode m;
  {
    std::unique_lock lock(mu_);
    // Reset so the next start's kick can spawn a sync task, whether or not the stopped one cleared
    // it.
    syncing_ = false;
    m = mode_;
    for (auto it = topics_.begin(); it != topics_.end();) {
      Topic& t = it->second;
      if (t.followed)
        gone.push_back({*std::exchange(t.followed, std::nullopt), std::move(t.follower),
                        std::exchange(t.subscription, 0)});
      t.follower.reset();
      // Records still wanted stay, with followed empty, so the next start's sync subscribes them
      // again.
      it = t.keys.empty() ? topics_.erase(it) : std::next(it);
    }
  }
  // Unfollowed after the lock is released, using the mode read under it.
  for (const auto& f : gone) unfollow(m, f.topic, f.follower, f.subscription);
}

void Provider::Destroy() {
  Stop();
  inner_->Destroy();
  std::unique_lock lock(mu_);
  topics_.clear();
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
  std::unique_lock lock(mu_);
  // The hashes are a set: the same stream subscribing twice is stored once, and one Unsubscribe
  // removes it.
  topics_[*a[kCode]].keys[parameterKey(a)].insert(hash);
  kick();
  return {};
}

void Provider::Unsubscribe(const source::AttributeList& a) {
  if (!a[kCode] || !a[kParameter]) return;
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  std::unique_lock lock(mu_);
  auto it = topics_.find(*a[kCode]);
  if (it == topics_.end()) return;
  auto key = it->second.keys.find(parameterKey(a));
  if (key == it->second.keys.end()) return;
  key->second.erase(hash);
  if (key->second.empty()) it->second.keys.erase(key);
  // Only a code with no keys left needs its topic given up; sync erases the empty record.
  if (it->second.keys.empty()) kick();
}

void Provider::kick() {
  if (!running_ || syncing_) return;
  // The task group and the executor take only leaf locks of their own, so the hand-over happens
  // under this lock and at most one task ever syncs. Refused only when the provider stops, which
  // leaves the records to its next start.
  syncing_ = tasks_.spawn([this](std::stop_token stop) { sync(stop); });
}

void Provider::sync(std::stop_token stop) {
  for (;;) {
    bool subscribe = false;
    uint64_t subscription = 0;
    std::string code, topic;
    std::shared_ptr<bus::VirtualParameter> follower;
    Mode m;
    {
      std::unique_lock lock(mu_);
      if (!running_ || stop.stop_requested()) {
        syncing_ = false;
        return;
      }
      m = mode_;
      // The first record whose topic is not as wanted: wanted and not followed, or the reverse.
      auto it = std::find_if(topics_.begin(), topics_.end(), [](const auto& entry) {
        // A record is out of step when keys.empty() equals followed.has_value(). Keys with no
        // followed topic both give false; no keys with a followed topic both give true.
        return entry.second.keys.empty() == entry.second.followed.has_value();
      });
      if (it == topics_.end()) {
        // Records nobody wants and nothing follows go on the way.
        std::erase_if(topics_, [](const auto& e) { return e.second.keys.empty(); });
        syncing_ = false;
        return;
      }
      Topic& t = it->second;
      code = it->first;
      if (!t.keys.empty()) {
        subscribe = true;
        // The topic uses the current mode's location, and followed is set at once so the loop's
        // next pass already counts this record as in step.
        topic = valueTopic(m.location, code);
        t.followed = topic;
        if (!m.device) {
          std::weak_ptr<Provider> weak = weak_from_this();
          // Only the inner route has a follower; in device mode the follower stays null and follow
          // subscribes on the device instead.
          t.follower = mqttBasic::innerFollower(
              rt_, globalId_, index_, log_, topic,
              [weak, code](const std::string& payload, int64_t time, const bus::ContextPtr&) {
                if (auto self = weak.lock()) self->receive(code, payload, time);
              });
        }
        follower = t.follower;
      } else {
        topic = *t.followed;
        follower = std::move(t.follower);
        subscription = t.subscription;
        // The record is erased before unfollowing. A Subscribe that comes meanwhile makes a new
        // record, which a later pass of this loop follows.
        topics_.erase(it);
      }
    }
    if (!subscribe) {
      unfollow(m, topic, follower, subscription);
      continue;
    }
    subscription = follow(m, code, topic, follower);
    // Only this task changes what is followed, and a stop waits for it: the record is still there.
    std::unique_lock lock(mu_);
    if (auto it = topics_.find(code); it != topics_.end() && it->second.followed == topic)
      it->second.subscription = subscription;
  }
}

uint64_t Provider::follow(const Mode& m, const std::string& code, const std::string& topic,
                          const std::shared_ptr<bus::VirtualParameter>& follower) {
  if (!m.device) {
    // The inner route has no id, so 0 is returned and unfollow relies on the follower.
    if (follower) follower->Subscribe();
    return 0;
  }
  if (!owner_) return 0;
  std::weak_ptr<Provider> weak = weak_from_this();
  // The channel adds its own location in front of the relative topic.
  auto sub = owner_->Subscribe(topic.substr(1 + m.location.size()),
                               [weak, code](const std::string&, const std::string& payload) {
                                 // The device hands over no time, so the message is stamped with
                                 // the clock at arrival.
                                 if (auto self = weak.lock())
                                   self->receive(code, payload, self->rt_.clock.nowMs());
                               });
  if (!sub.status) log_.error("Error subscribing to topic", {{"error", sub.status.message()}});
  return sub.id;
}

void Provider::unfollow(const Mode& m, const std::string& topic,
                        const std::shared_ptr<bus::VirtualParameter>& follower,
                        uint64_t subscription) {
  // A follower means the inner route; otherwise only a device subscription with a nonzero id is
  // removed.
  if (follower) {
    follower->UnSubscribe();
    return;
  }
  if (!m.device || !owner_ || !subscription) return;
  if (Status st = owner_->Unsubscribe(topic.substr(1 + m.location.size()), subscription); !st)
    log_.error("Error unsubscribing to topic", {{"error", st.message()}});
}

void Provider::receive(const std::string& code, const std::string& payload, int64_t time) {
  std::vector<types::Value> records;
  auto doc = json::parse(payload);
  std::string why;
  if (!doc)
    why = doc.message();
  else if (!doc->is_array())
    why = "json: cannot unmarshal " + json::typeName(*doc) + " into Go value of type []model.Value";
  else
    for (const auto& item : *doc) {
      // One record that does not decode rejects the whole payload, and none of it is put.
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
  std::map<std::string, std::set<uint64_t>> keys;
  {
    std::shared_lock lock(mu_);
    auto it = topics_.find(code);
    if (it == topics_.end()) return;
    keys = it->second.keys;
  }
  std::vector<bus::Message> out;
  for (const auto& v : records) {
    if (!v.value || !v.deposit) continue;
    // Records match by "name.channel": name "temp" with channel 2 looks up "temp.2", and each
    // stream under that key gets the value as text.
    auto wanted = keys.find(v.name + "." + std::to_string(v.channel));
    if (wanted == keys.end()) continue;
    auto ctx = std::make_shared<bus::Context>();
    ctx->fullMessage = json::dump(v.toJson());
    for (uint64_t hash : wanted->second)
      out.push_back(bus::Message{globalId_, index_, hash, std::to_string(*v.value), time, ctx});
  }
  // In device mode this runs on the network thread, which must not wait for room.
  if (!out.empty()) values_.offer(std::move(out));
}

bool Provider::maySend(const source::AttributeList& a) const {
  if (!a[kCode] || !a[kParameter]) return false;
  // Target global id and key are both needed: the request goes to that id, and its data is
  // enciphered with the key.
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
    // Null parameters mean nothing to send and are skipped quietly; any other non-object is
    // logged.
    if (!r.ParamsRaw.is_null()) log_.error("Error decoding request parameters");
    return Prepared::skip;
  }
  // Each request gets a fresh id from the runtime's shared counter; SendCommandWithResult files
  // its answer handler under that id.
  r.Id = ++rt_.peerRequestIds;
  Json& params = r.ParamsRaw;
  params["exp"] = rt_.clock.nowMs() + kRequestLifeMs;
  params["equipment_code"] = *a[kCode];
  if (auto data = params.find("data"); data != params.end() && data->is_object()) {
    (*data)["code"] = *a[kCode];
    (*data)["name"] = *a[kParameter];
    auto channel = a[kChannel] ? strings::parseInt(*a[kChannel]) : std::nullopt;
    // In an object data, a channel that is missing or not an integer is left out. SendCommand
    // skips such a request, while SendCommandWithResult sends it without one.
    if (channel)
      (*data)["channel"] = *channel;
    else if (channelRequired) {
      log_.error("Error converting data to int");
      return Prepared::skip;
    }
  }
  // Source is the location joined to this equipment's global id, so location "L/" and id "G" give
  // "L/G".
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
  // Published on "<global_id>/rpc" through the owning device; with no device, the error is only
  // logged.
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
    // Requests are sent in order: a skip moves on to the next one, and a stop drops all that
    // remain.
    if (p == Prepared::stop) return;
    if (p == Prepared::ok) publish(a, r, retained);
  }
}

void Provider::SendCommandWithResult(const source::AttributeList& a, request::Model r,
                                     bool retained, Handler handler) {
  if (!maySend(a)) return;
  if (prepare(a, r, false) != Prepared::ok) return;
  // The handler is filed before publishing, so an answer that comes back at once finds it.
  rt_.responses.Add(globalId_, r.Id, *a[kKey], std::move(handler));
  publish(a, r, retained);
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

}  // namespace klv::mqttKlv
