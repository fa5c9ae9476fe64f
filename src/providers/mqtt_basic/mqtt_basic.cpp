#include "providers/mqtt_basic/mqtt_basic.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/strings.hpp"
#include "providers/mqtt_basic/topic_filter.hpp"

namespace klv::mqttBasic {

namespace {

using namespace std::chrono_literals;

constexpr auto kSubscribeWait = 2s;
constexpr auto kConnectWait = 60s;
constexpr auto kConnectRetry = 60s;

// A command as published: a text as it is, anything else as JSON.
std::string payloadOf(const Json& command) {
  return command.is_string() ? command.get<std::string>() : json::dump(command);
}

}  // namespace

types::Attributes attributes() {
  return {{0, {"topic", "MQTT topic", true}}};
}

Provider::Provider(model::Runtime& runtime) : rt_(runtime), tasks_(runtime.executor) {}

Provider::~Provider() {
  Stop();
}

bool Provider::New(std::unique_ptr<Host> host) {
  host_ = std::move(host);
  log_ = host_->Log().with("subsystem", "equipment").with("algorithm", "provider_mqtt_basic");
  using vars::Declaration;
  return host_->checkVariables(
      {Declaration::number("sendingPeriod", "Время публикации, сек", 1, 1000, 5),
       Declaration::text("url", "Адрес брокера", ""), Declaration::text("login", "Логин", ""),
       Declaration::text("password", "Пароль", ""),
       Declaration::text("command", "command topic", "set")});
}

types::Attributes Provider::Attributes() const {
  return attributes();
}

uint64_t Provider::streamHash(const source::AttributeList& attribute) const {
  return common::Hash(source::kProvider, index_, attribute);
}

std::shared_ptr<mqtt::Client> Provider::client() const {
  std::shared_lock lock(mu_);
  return client_;
}

bool Provider::Connected() const {
  auto c = client();
  return c && c->IsConnected();
}

void Provider::Start() {
  if (!host_) return;
  auto setting = [this](const char* name) {
    auto v = host_->Variable(name);
    auto t = v ? v->text() : std::nullopt;
    return t.value_or("");
  };
  globalId_ = host_->GlobalId();
  index_ = host_->Index();
  std::string url = setting("url");
  {
    std::unique_lock lock(mu_);
    subscriptions_.clear();
    url_ = url;
    login_ = setting("login");
    password_ = setting("password");
    command_ = setting("command");
  }
  if (url.empty()) {
    log_.debug("url not filled");
    return;
  }
  mqtt::Options o;
  o.url = url;
  o.clientId = crypto::uuid4();
  o.username = setting("login");
  std::string password = setting("password");
  if (!password.empty()) o.password = password;
  o.cleanSession = true;
  o.keepAliveSeconds = 30;
  o.pingTimeout = 10s;
  o.connectTimeout = 30s;
  o.writeTimeout = 5s;
  o.autoReconnect = true;
  o.maxReconnectInterval = 300s;
  std::weak_ptr<Provider> weak = weak_from_this();
  o.onConnect = [weak] {
    if (auto self = weak.lock())
      if (auto c = self->client()) self->onConnect(c);
  };
  o.onConnectionLost = [weak](const std::string& error) {
    if (auto self = weak.lock()) self->log_.warn("connection lost", {{"error", error}});
  };
  o.onReconnecting = [weak, url] {
    if (auto self = weak.lock()) self->log_.info("reconnect " + url);
  };
  o.retainedHandler = [weak](const std::string& topic, const std::string& payload, bool retained) {
    if (auto self = weak.lock()) self->onMessage(topic, payload, retained);
  };
  auto created = mqtt::Client::create(rt_.mqtt, std::move(o));
  if (!created) {
    log_.error("error connect to mqtt: " + created.message());
    return;
  }
  {
    std::unique_lock lock(mu_);
    client_ = *created;
  }
  connect(*created, true);
  rt_.bus.Init(globalId_, index_, shared_from_this());
}

void Provider::connect(const std::shared_ptr<mqtt::Client>& c, bool first) {
  auto done = c->Connect();
  auto started = rt_.clock.steadyNow();
  std::weak_ptr<Provider> weak = weak_from_this();
  // The outcome is looked at on the timer service: no thread waits for a broker.
  Timer watch = rt_.timers.every(250ms, [weak, c, done, started, first] {
    auto self = weak.lock();
    if (!self || self->client() != c) return;
    bool over = done->done();
    if (!over && self->rt_.clock.steadyNow() - started < kConnectWait) return;
    Status st = over ? done->status() : Status(Error("no answer from the broker"));
    Timer next;
    if (st) {
      if (!first) self->log_.debug("connect");
    } else {
      if (first) self->log_.error("error connect to mqtt: " + st.message());
      next = self->rt_.timers.after(kConnectRetry, [weak, c] {
        if (auto s = weak.lock(); s && s->client() == c) s->connect(c, false);
      });
    }
    std::lock_guard lock(self->timerMu_);
    self->retry_ = std::move(next);  // ends this watch (its own thread: no wait)
  });
  std::lock_guard lock(timerMu_);
  retry_ = std::move(watch);
}

void Provider::onConnect(const std::shared_ptr<mqtt::Client>& c) {
  log_.info("connect");
  std::vector<std::string> topics;
  {
    std::shared_lock lock(mu_);
    for (const auto& [topic, streams] : subscriptions_) topics.push_back(topic);
  }
  for (const auto& topic : topics) {
    auto done = c->Subscribe(topic, 0, nullptr);
    if (!done->wait(kSubscribeWait) || !done->status()) {
      std::string why = done->done() ? done->status().message() : "no answer within 2 s";
      log_.error("mqttClient on connect error Subscribe: " + why);
    }
  }
  (void)tasks_.spawn([this](std::stop_token) {  // refused only while stopping: moot then
    if (host_) host_->OnConnect();
  });
  log_.debug("mqtt connect done");
}

Status Provider::Subscribe(const source::AttributeList& attribute) {
  std::string topic = attribute[0].value_or("");
  uint64_t hash = streamHash(attribute);
  std::shared_ptr<mqtt::Client> c;
  {
    std::unique_lock lock(mu_);
    auto it = subscriptions_.find(topic);
    if (it != subscriptions_.end()) {
      it->second[hash] = 1;
      return {};
    }
    subscriptions_[topic][hash] = 1;
    c = client_;
  }
  // Not connected: the next connection subscribes it.
  if (!c || !c->IsConnected()) return {};
  auto done = c->Subscribe(topic, 0, nullptr);
  if (!done->wait(kSubscribeWait) || !done->status()) {
    log_.error("mqttClient error Subscribe",
               {{"error", done->done() ? done->status().message() : "no answer within 2 s"}});
  } else {
    log_.debug("mqttClient subscribe to: " + topic);
  }
  return {};
}

void Provider::Unsubscribe(const source::AttributeList& attribute) {
  std::string topic = attribute[0].value_or("");
  uint64_t hash = streamHash(attribute);
  std::shared_ptr<mqtt::Client> c;
  {
    std::unique_lock lock(mu_);
    auto it = subscriptions_.find(topic);
    if (it == subscriptions_.end()) {
      log_.debug("mqttClient unsubscribe to: " + topic);
      return;
    }
    auto s = it->second.find(hash);
    if (s != it->second.end() && s->second > 1) {
      --s->second;
      return;
    }
    if (s != it->second.end()) it->second.erase(s);
    if (!it->second.empty()) return;
    subscriptions_.erase(it);
    c = client_;
  }
  if (!c || !c->IsConnected()) return;
  auto done = c->Unsubscribe(topic);
  if (!done->wait(kSubscribeWait) || !done->status()) {
    log_.error("mqttClient error Subscribe: " +
               (done->done() ? done->status().message() : std::string("no answer within 2 s")));
  } else {
    log_.debug("mqttClient unsubscribe to: " + topic);
  }
}

void Provider::SendCommand(const source::AttributeList& attribute, const Json& command,
                           bool retained) {
  if (!attribute[0]) return;
  std::shared_ptr<mqtt::Client> c;
  std::string suffix;
  {
    std::shared_lock lock(mu_);
    c = client_;
    suffix = command_;
  }
  if (!c || !c->IsConnected()) return;  // lost while disconnected
  std::string topic = suffix.empty() ? *attribute[0] : *attribute[0] + "/" + suffix;
  auto done = c->Publish(topic, payloadOf(command), 0, retained);
  if (!done->wait(kConnectWait) || !done->status()) {
    log_.error("mqttClient error SendCommand",
               {{"error", done->done() ? done->status().message() : "no answer"}});
  }
}

void Provider::onMessage(const std::string& topic, const std::string& payload, bool retained) {
  int64_t now = rt_.clock.nowMs();
  std::vector<bus::Message> messages;
  {
    std::shared_lock lock(mu_);
    for (const auto& [filter, streams] : subscriptions_) {
      if (!topicMatches(filter, topic)) continue;
      auto ctx = std::make_shared<bus::Context>();
      ctx->retained = retained;
      ctx->fullMessage = payload;
      ctx->topic = filter;
      for (const auto& [hash, count] : streams)
        messages.push_back(bus::Message{globalId_, index_, hash, payload, now, ctx});
    }
  }
  if (messages.empty()) return;
  // Only this thread adds to the values kept aside, so while none are kept (and no drain is
  // under way) the queue is offered the messages directly, with no lock of ours held.
  bool backlog;
  {
    std::lock_guard lock(overflowMu_);
    backlog = draining_;
  }
  size_t put = 0;
  while (!backlog && put < messages.size() && rt_.bus.TryPut(messages[put])) ++put;
  if (put == messages.size()) return;
  bool startDrain;
  {
    std::lock_guard lock(overflowMu_);
    for (size_t i = put; i < messages.size(); ++i) overflow_.push_back(std::move(messages[i]));
    startDrain = !draining_;
    draining_ = true;
  }
  if (!startDrain) return;
  // The bus is full: this connection waits, the others go on.
  if (auto c = client()) c->pauseReading();
  log_.debug("value queue full: reading paused");
  std::weak_ptr<Provider> weak = weak_from_this();
  if (!tasks_.spawn([weak](std::stop_token stop) {
        if (auto self = weak.lock()) self->drain(stop);
      })) {
    std::lock_guard lock(overflowMu_);
    draining_ = false;
  }
}

void Provider::drain(std::stop_token stop) {
  for (;;) {
    std::vector<bus::Message> batch;
    {
      std::lock_guard lock(overflowMu_);
      if (overflow_.empty()) {
        draining_ = false;
        break;
      }
      for (auto& m : overflow_) batch.push_back(std::move(m));
      overflow_.clear();
    }
    if (!rt_.bus.PutAll(std::move(batch), stop)) return;
  }
  if (auto c = client()) c->resumeReading();
  log_.debug("reading resumed");
}

void Provider::Stop() {
  std::shared_ptr<mqtt::Client> c;
  {
    std::unique_lock lock(mu_);
    c = std::move(client_);
    subscriptions_.clear();
  }
  Timer retry;
  {
    std::lock_guard lock(timerMu_);
    retry = std::move(retry_);
  }
  retry.cancel();
  if (c) {
    c->close();
    log_.debug("MQTT disconnected");
  }
  tasks_.stop();
  tasks_.restart();
  std::lock_guard lock(overflowMu_);
  overflow_.clear();
  draining_ = false;
}

void Provider::Destroy() {
  Stop();
  host_.reset();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

bool enforce(equipment::Equipment& equipment, const OwnedSettings& settings) {
  std::vector<vars::Variable> changed;
  if (auto command = equipment.Variable("command");
      command &&
      (!command->hide || (settings.commandAlways && command->text() != settings.command))) {
    command->value = settings.command;
    command->hide = true;
    changed.push_back(*command);
  }
  if (auto url = equipment.Variable("url");
      settings.localBroker && url && url->text().value_or("").empty()) {
    url->value = kLocalBroker;
    changed.push_back(*url);
  }
  if (changed.empty()) return false;
  equipment.SetVariables(changed);
  return true;
}

std::shared_ptr<bus::VirtualParameter> innerFollower(
    model::Runtime& runtime, const std::string& globalId, int64_t index, const Logger& log,
    const std::string& topic, bus::VirtualParameter::ResultFunction receive) {
  auto follower = bus::VirtualParameter::New(runtime.bus, crypto::uuid4(), globalId, index, log);
  source::Record r;
  r.type = source::kProvider;
  r.index = -index;
  r.setAttributes(topicAttributes(topic));
  follower->SetSource(std::move(r));
  follower->SetReceiveValue(std::move(receive));
  return follower;
}

}  // namespace klv::mqttBasic
