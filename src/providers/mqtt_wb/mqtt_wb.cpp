/*
 * Bridges controls, each named by a device and a control attribute, to bus streams. Subscribe
 * keeps one record per control topic, keyed by the hash the inner provider gives that topic, and
 * counts the streams that want it. The record's two inner followers, one for the value topic and
 * one for the error topic, subscribe and unsubscribe in order on the followerOps_ strand. Followed
 * texts reach deliver: live ones go straight to put, which copies the text to every stream of the
 * control, while retained ones wait in the record's Retained until a kSettle timer fires. Commands
 * go through the inner provider.
 */
#include "providers/mqtt_wb/mqtt_wb.hpp"

#include "bus/provider_metrics.hpp"
#include "platform/crypto.hpp"

namespace klv::mqttWb {

namespace {

// Callers check both attributes first, since both are dereferenced: device "relay1" and control
// "K1" give "/devices/relay1/controls/K1".
std::string controlTopic(const source::AttributeList& a) {
  return "/devices/" + *a[0] + "/controls/" + *a[1];
}

}  // namespace

types::Attributes attributes() {
  return {{0, {"device", "device code", true}}, {1, {"control", "control name", true}}};
}

Provider::Provider(model::Runtime& runtime)
    : rt_(runtime),
      inner_(std::make_shared<mqttBasic::Provider>(runtime)),
      tasks_(runtime.executor) {}

// Same teardown order as Stop, without stopping the inner provider.
Provider::~Provider() {
  tasks_.stop();
  followerOps_.finish();
}

bool Provider::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "provider_mqtt_wb");
  // Both calls always run (|= rather than ||), and a true from either one makes New return true.
  bool save = inner_->New(std::make_unique<mqttBasic::EquipmentHost>(equipment, true));
  // Requests go to "<control>/on" always; an empty address is the controller's own broker.
  save |= mqttBasic::enforce(equipment, {"on", true, true});
  return save;
}

types::Attributes Provider::Attributes() const {
  return attributes();
}

// Returns quietly before New. The identity, counter and task group are set before bus.Init hands
// out shared_from_this, so later Subscribe calls hash with the right index and can post follower
// work; the provider must already be owned by a shared_ptr.
void Provider::Start() {
  if (!equipment_) return;
  globalId_ = equipment_->GlobalId();
  index_ = equipment_->Index();
  received_.store(&bus::valuesReceived(rt_.metrics, globalId_, index_, "provider_mqtt_wb"));
  tasks_.restart();
  inner_->Start();
  rt_.bus.Init(globalId_, index_, shared_from_this());
}

void Provider::Stop() {
  inner_->Stop();
  tasks_.stop();
  followerOps_.finish();  // the followers stay in step with the controls
  // The records are copied under mu_ and their timers taken under each record's own lock, so mu_
  // and a record's mu are never held together here, as in deliver and settle; each timer is
  // cancelled after its lock is released.
  std::vector<std::shared_ptr<Retained>> pending;
  {
    std::shared_lock lock(mu_);
    for (auto& [key, c] : controls_) pending.push_back(c.retained);
  }
  for (auto& r : pending) {
    Timer t;
    {
      std::lock_guard lock(r->mu);
      t = std::move(r->settle);
    }
    t.cancel();
  }
}

// Clearing equipment_ makes any later Start return at once.
void Provider::Destroy() {
  Stop();
  inner_->Destroy();
  equipment_ = nullptr;
}

Status Provider::Subscribe(const source::AttributeList& a) {
  // Missing attributes are logged but still answered with an empty Status.
  if (!a[0]) {
    log_.error("Subscribe. attribute[0] = nil. return");
    return {};
  }
  if (!a[1]) {
    log_.error("Subscribe. attribute[1] = nil. return");
    return {};
  }
  // hash names the stream; key names the control, so streams whose attribute lists give the same
  // topic share one record.
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  std::string topic = controlTopic(a);
  uint64_t key = common::Hash(source::kProvider, index_, mqttBasic::topicAttributes(topic));
  std::shared_ptr<bus::VirtualParameter> value, error;
  {
    std::unique_lock lock(mu_);
    auto it = controls_.find(key);
    if (it == controls_.end()) {
      Control c;
      c.topic = topic;
      std::weak_ptr<Provider> weak = weak_from_this();
      // Captures by reference, so it may only be called within this block.
      auto follower = [&](const std::string& t) {
        return mqttBasic::innerFollower(
            rt_, globalId_, index_, log_, t,
            [weak, key](const std::string& text, int64_t time, const bus::ContextPtr& ctx) {
              // The weak pointer lets a follower that outlives the provider drop its texts instead
              // of calling into it.
              if (auto self = weak.lock()) self->deliver(key, text, time, ctx);
            });
      };
      c.value = follower(topic);
      c.error = follower(topic + "/meta/error");
      value = c.value;
      error = c.error;
      it = controls_.emplace(key, std::move(c)).first;
    }
    // The same stream subscribing twice raises its count to 2; the followers are created and
    // subscribed only for a control's first stream, when value is set.
    ++it->second.streams[hash];
  }
  // Refused only once the provider is destroyed, when nothing is followed any more.
  if (value)
    followerOps_.post([value, error] {
      value->Subscribe();
      error->Subscribe();
    });
  return {};
}

void Provider::Unsubscribe(const source::AttributeList& a) {
  if (!a[0] || !a[1]) return;
  // Missing attributes or an unknown control return without effect; the record is removed only
  // once its last stream is gone.
  uint64_t hash = common::Hash(source::kProvider, index_, a);
  uint64_t key =
      common::Hash(source::kProvider, index_, mqttBasic::topicAttributes(controlTopic(a)));
  Control gone;
  {
    std::unique_lock lock(mu_);
    auto it = controls_.find(key);
    if (it == controls_.end()) return;
    auto s = it->second.streams.find(hash);
    // A stream subscribed twice keeps its count after one unsubscription.
    if (s != it->second.streams.end() && s->second <= 1) it->second.streams.erase(s);
    if (!it->second.streams.empty()) return;
    gone = std::move(it->second);
    controls_.erase(it);
  }
  // Cancelling the pending settle keeps retained texts from being put after the record is gone;
  // settle itself also returns when the key is absent.
  Timer settle;
  {
    std::lock_guard lock(gone.retained->mu);
    settle = std::move(gone.retained->settle);
  }
  settle.cancel();
  // The followers are captured by value, so they live until the task runs although the record is
  // erased.
  followerOps_.post([value = gone.value, error = gone.error] {
    value->UnSubscribe();
    error->UnSubscribe();
  });
}

void Provider::deliver(uint64_t key, const std::string& text, int64_t time,
                       const bus::ContextPtr& ctx) {
  // Texts without a context or not marked retained go straight to the streams.
  if (!ctx || !ctx->retained.value_or(false)) {
    put(key, text, time);
    return;
  }
  // The shared_ptr copy keeps the Retained alive even if Unsubscribe erases the record meanwhile.
  std::shared_ptr<Retained> r;
  std::string topic;
  {
    std::shared_lock lock(mu_);
    auto it = controls_.find(key);
    if (it == controls_.end()) return;
    r = it->second.retained;
    topic = it->second.topic;
  }
  std::lock_guard lock(r->mu);
  // A text on the control topic is the value; anything else came from the error topic.
  if (ctx->topic == topic)
    r->value = text;
  else
    r->error = text;
  // Only the first retained text arms the timer; later ones just overwrite. Value "1" at 0 ms and
  // error "e" at 100 ms: at 500 ms settle finds the error and puts nothing.
  if (r->settle.active()) return;
  std::weak_ptr<Provider> weak = weak_from_this();
  r->settle = rt_.timers.after(kSettle, [weak, key] {
    if (auto self = weak.lock()) self->settle(key);
  });
}

void Provider::settle(uint64_t key) {
  std::shared_ptr<Retained> r;
  {
    std::shared_lock lock(mu_);
    auto it = controls_.find(key);
    if (it == controls_.end()) return;
    r = it->second.retained;
  }
  std::optional<std::string> value;
  {
    std::lock_guard lock(r->mu);
    // Both texts are cleared and the timer reset, so the next retained text arms a new one.
    if (!r->error) value = r->value;
    r->value.reset();
    r->error.reset();
    r->settle = Timer();
  }
  // The retained text is stamped with the current time, outside the record's lock.
  if (value) put(key, *value, rt_.clock.nowMs());
}

void Provider::put(uint64_t key, const std::string& text, int64_t time) {
  std::vector<bus::Message> out;
  {
    std::shared_lock lock(mu_);
    auto it = controls_.find(key);
    if (it == controls_.end()) return;
    // One message per stream, all with the same text and time: three streams give three messages
    // and add 3 to the counter, which is skipped while still null before Start.
    for (const auto& [hash, count] : it->second.streams)
      out.push_back(bus::Message{globalId_, index_, hash, text, time, nullptr});
  }
  if (out.empty()) return;
  if (auto* received = received_.load()) received->inc(out.size());
  rt_.bus.PutAll(std::move(out));
}

// Missing attributes drop the command; otherwise the inner provider receives the control topic's
// attributes.
void Provider::SendCommand(const source::AttributeList& a, const Json& command, bool retained) {
  if (!a[0] || !a[1]) return;
  inner_->SendCommand(mqttBasic::topicAttributes(controlTopic(a)), command, retained);
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

}  // namespace klv::mqttWb
