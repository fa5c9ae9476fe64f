/*
 * The plain MQTT provider: it connects one client to the broker named by the host's `url`
 * variable, keeps subscribed topic filters mapped to stream hashes, turns arriving messages into
 * bus messages and publishes commands. Start reads the settings, creates the client and connects,
 * retrying every kConnectRetry after a failure; onConnect sends commands held from before the
 * first connection, subscribes every topic again and then has connectDone run the host's
 * OnConnect. Arriving messages go straight to the bus queue, and when it is full they wait in
 * overflow_ while a drain task forwards them with reading paused. Stop undoes all of this. mu_
 * guards the client, subscriptions, held commands and settings, timerMu_ guards retry_, and
 * overflowMu_ guards overflow_ and draining_.
 */
#include "providers/mqtt_basic/mqtt_basic.hpp"

#include <fmt/format.h>

#include "bus/provider_metrics.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"
#include "providers/mqtt_basic/topic_filter.hpp"

namespace klv::mqttBasic {

namespace {

using namespace std::chrono_literals;

// kSubscribeWait bounds the wait for a subscribe or unsubscribe answer, kConnectWait bounds the
// wait for a connect or publish answer, and kConnectRetry is the pause between failed connection
// attempts.
constexpr auto kSubscribeWait = 2s;
constexpr auto kConnectWait = 60s;
constexpr auto kConnectRetry = 60s;

// A command as published: a text as it is, anything else as JSON.
std::string payloadOf(const Json& command) {
  // For example, the JSON string "on" is sent as on, without quotes, while the number 5 or an
  // object is sent as its JSON dump.
  return command.is_string() ? command.get<std::string>() : json::dump(command);
}

}  // namespace

types::Attributes attributes() {
  // Streams are addressed by one attribute, the topic at position 0, which Subscribe, Unsubscribe
  // and SendCommand read as attribute[0].
  return {{0, {"topic", "MQTT topic", true}}};
}

Provider::Provider(model::Runtime& runtime) : rt_(runtime), tasks_(runtime.executor) {}

// Stopping here closes the client and ends the tasks before the members they use are destroyed.
Provider::~Provider() {
  Stop();
}

// Takes ownership of the host and declares the settings: sendingPeriod from 1 to 1000 with default
// 5, url, login and password empty by default, and command defaulting to "set".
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

// The hash combines the provider kind, the bus index and the attributes, so the same topic under
// another index gives another stream.
uint64_t Provider::streamHash(const source::AttributeList& attribute) const {
  return common::Hash(source::kProvider, index_, attribute);
}

// Returns a copy taken under the lock, so the caller keeps the client alive even if Stop moves
// client_ out meanwhile.
std::shared_ptr<mqtt::Client> Provider::client() const {
  std::shared_lock lock(mu_);
  return client_;
}

bool Provider::Connected() const {
  auto c = client();
  return c && c->IsConnected();
}

// Needs New first and does nothing without a host. Settings are read again on each start. With an
// empty url no client is made and the provider is not registered on the bus.
void Provider::Start() {
  if (!host_) return;
  auto setting = [this](const char* name) {
    auto v = host_->Variable(name);
    auto t = v ? v->text() : std::nullopt;
    return t.value_or("");
  };
  globalId_ = host_->GlobalId();
  index_ = host_->Index();
  received_.store(&bus::valuesReceived(rt_.metrics, globalId_, index_, "provider_mqtt_basic"));
  std::string url = setting("url");
  {
    std::unique_lock lock(mu_);
    subscriptions_.clear();
    connectedOnce_ = false;
    held_.clear();
    heldOverflow_ = false;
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
  // A fresh client id on every start.
  o.clientId = crypto::uuid4();
  o.username = setting("login");
  std::string password = setting("password");
  // An empty password leaves the option unset instead of sending an empty one.
  if (!password.empty()) o.password = password;
  o.cleanSession = true;
  o.keepAliveSeconds = 30;
  o.pingTimeout = 10s;
  o.connectTimeout = 30s;
  o.writeTimeout = 5s;
  o.autoReconnect = true;
  o.maxReconnectInterval = 300s;
  // Callbacks hold weak pointers so a client outliving the provider never calls into it.
  // weak_from_this and shared_from_this require the provider to be owned by a shared_ptr.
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

void Provider::report(const mqtt::CompletionPtr& done, std::chrono::milliseconds wait,
                      std::function<void(const std::string& error)> onError,
                      std::function<void()> onSuccess) {
  // The answer is looked at in a callback: no thread waits for a broker.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  // An empty outcome means the wait ran out, and a false Status means the broker refused.
  // onSuccess may be empty.
  done->then(rt_.timers, rt_.executor, wait,
             [seconds, onError = std::move(onError),
              onSuccess = std::move(onSuccess)](const std::optional<Status>& outcome) {
               if (!outcome)
                 onError(fmt::format("no answer within {} s", seconds));
               else if (!*outcome)
                 onError(outcome->message());
               else if (onSuccess)
                 onSuccess();
             });
}

// `first` changes only logging: a failure is logged as an error only on the first attempt, and a
// later success is logged at debug level.
void Provider::connect(const std::shared_ptr<mqtt::Client>& c, bool first) {
  std::weak_ptr<Provider> weak = weak_from_this();
  c->Connect()->then(rt_.timers, rt_.executor, kConnectWait,
                     [weak, c, first](const std::optional<Status>& outcome) {
                       auto self = weak.lock();
                       // Ignores answers for a client that Stop cleared or a later Start replaced.
                       if (!self || self->client() != c) return;
                       if (!outcome)
                         c->Disconnect();  // given up: closed, never left to come up later
                       Status st = outcome ? *outcome : Status(Error("no answer from the broker"));
                       if (st) {
                         if (!first) self->log_.debug("connect");
                         return;
                       }
                       if (first) self->log_.error("error connect to mqtt: " + st.message());
                       // The client is checked again under timerMu_ because Stop clears client_
                       // before taking retry_ under this lock. Either Stop then finds this timer
                       // and cancels it, or this check sees the change and sets none.
                       std::lock_guard lock(self->timerMu_);
                       if (self->client() != c) return;  // stopped meanwhile
                       self->retry_ = self->rt_.timers.after(kConnectRetry, [weak, c] {
                         if (auto s = weak.lock(); s && s->client() == c) s->connect(c, false);
                       });
                     });
}

// The topics are copied under the lock so subscribing happens without holding mu_.
void Provider::onConnect(const std::shared_ptr<mqtt::Client>& c) {
  log_.info("connect");
  std::vector<std::string> topics;
  {
    std::shared_lock lock(mu_);
    if (client_ != c) return;
    for (const auto& [topic, streams] : subscriptions_) topics.push_back(topic);
  }
  // Commands given before the first connection go out now, in their order. Commands given
  // while they go out are held behind them: only an empty hold lets commands go out directly.
  for (;;) {
    std::deque<Command> held;
    bool overflow;
    {
      std::unique_lock lock(mu_);
      if (client_ != c) return;
      if (held_.empty()) {
        connectedOnce_ = true;
        break;
      }
      // The swap takes the whole queue and leaves held_ empty, so commands given during publishing
      // queue behind it. The overflow flag is reset so a later overflow warns again.
      held.swap(held_);
      overflow = std::exchange(heldOverflow_, false);
    }
    if (overflow)
      log_.warn(fmt::format("commands given before the first connection were dropped beyond {}",
                            kHeldCommands));
    for (const auto& command : held) publish(c, command);
  }
  if (topics.empty()) return connectDone(c);
  // The connection is done once every subscription has its answer (or its time-out).
  auto left = std::make_shared<std::atomic<size_t>>(topics.size());
  std::weak_ptr<Provider> weak = weak_from_this();
  for (const auto& topic : topics) {
    auto finished = [weak, c, left] {
      if (left->fetch_sub(1) != 1) return;
      if (auto self = weak.lock()) self->connectDone(c);
    };
    report(
        settle(*c, topic, true), kSubscribeWait,
        [weak, finished](const std::string& error) {
          if (auto self = weak.lock())
            self->log_.error("mqttClient on connect error Subscribe: " + error);
          finished();
        },
        finished);
  }
}

// Skipped when the client was replaced. The host's OnConnect runs on the provider's task set, and
// a refused spawn is ignored.
void Provider::connectDone(const std::shared_ptr<mqtt::Client>& c) {
  if (client() != c) return;
  (void)tasks_.spawn([this](std::stop_token) {
    if (host_) host_->OnConnect();
  });
  log_.debug("mqtt connect done");
}

// subscriptions_ maps a topic to stream hashes with a count. Subscribe sets the count to 1 even
// for a stream already present, and only the first stream of a topic subscribes at the broker.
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
  std::weak_ptr<Provider> weak = weak_from_this();
  report(
      settle(*c, topic, true), kSubscribeWait,
      [weak](const std::string& error) {
        if (auto self = weak.lock())
          self->log_.error("mqttClient error Subscribe", {{"error", error}});
      },
      [weak, topic] {
        if (auto self = weak.lock()) self->log_.debug("mqttClient subscribe to: " + topic);
      });
  return {};
}

// A count above 1 is only decremented. Otherwise the stream is removed, and the broker is told to
// unsubscribe only once the topic has no streams left. An unknown topic is only logged.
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
  std::weak_ptr<Provider> weak = weak_from_this();
  report(
      settle(*c, topic, false), kSubscribeWait,
      [weak](const std::string& error) {
        if (auto self = weak.lock()) self->log_.error("mqttClient error Subscribe: " + error);
      },
      [weak, topic] {
        if (auto self = weak.lock()) self->log_.debug("mqttClient unsubscribe to: " + topic);
      });
}

mqtt::CompletionPtr Provider::settle(mqtt::Client& c, const std::string& topic, bool subscribe) {
  // The check given to mqtt::settle reports whether the topic is still in subscriptions_ at the
  // moment it is called.
  return mqtt::settle(c, topic, subscribe, nullptr, [this, &topic] {
    std::shared_lock lock(mu_);
    return subscriptions_.count(topic) > 0;
  });
}

// The command topic is the stream topic plus "/" plus the command setting. For example, topic
// dev/1 with command set gives dev/1/set, and an empty command publishes to the topic itself. A
// stream without a topic is ignored.
void Provider::SendCommand(const source::AttributeList& attribute, const Json& command,
                           bool retained) {
  if (!attribute[0]) return;
  std::shared_ptr<mqtt::Client> c;
  Command out;
  {
    std::unique_lock lock(mu_);
    c = client_;
    out = Command{command_.empty() ? *attribute[0] : *attribute[0] + "/" + command_,
                  payloadOf(command), retained};
    // Commands are held only while a client exists but has never connected. With no client,
    // because url is empty or Stop ran, the command is dropped.
    if (c && !connectedOnce_) {
      // Before the first connection: kept for it, within a bound.
      if (held_.size() < kHeldCommands) {
        held_.push_back(std::move(out));
        return;
      }
      // Only the first dropped command of an overflow is logged.
      if (heldOverflow_) return;
      heldOverflow_ = true;
      lock.unlock();
      log_.warn(fmt::format("command dropped: {} commands already wait for the first connection",
                            kHeldCommands));
      return;
    }
  }
  if (!c || !c->IsConnected()) return;  // lost while disconnected
  publish(c, out);
}

void Provider::publish(const std::shared_ptr<mqtt::Client>& c, const Command& command) {
  std::weak_ptr<Provider> weak = weak_from_this();
  // Published at QoS 0. Only a failure or a time-out after kConnectWait is logged.
  report(c->Publish(command.topic, command.payload, 0, command.retained), kConnectWait,
         [weak](const std::string& error) {
           if (auto self = weak.lock())
             self->log_.error("mqttClient error SendCommand", {{"error", error}});
         });
}

// Every filter that matches the topic yields one message per stream hash. These share a context
// carrying the filter, payload and retained flag, and are stamped with the arrival time from the
// runtime clock.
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
  if (auto* received = received_.load()) received->inc(messages.size());
  // Only this thread adds to the values kept aside, so while none are kept (and no drain is
  // under way) the queue is offered the messages directly, with no lock of ours held.
  bool backlog;
  {
    std::lock_guard lock(overflowMu_);
    // While a drain is under way, new messages must queue behind the overflow so the bus keeps
    // their arrival order.
    backlog = draining_;
  }
  size_t put = 0;
  while (!backlog && put < messages.size() && rt_.bus.TryPut(messages[put])) ++put;
  if (put == messages.size()) return;
  bool startDrain;
  {
    std::lock_guard lock(overflowMu_);
    for (size_t i = put; i < messages.size(); ++i) overflow_.push_back(std::move(messages[i]));
    // Only the caller that turns draining_ on pauses reading and starts the drain task.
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

// Takes all overflowed messages each round and blocks in PutAll until the bus takes them. It
// returns without resuming reading when PutAll fails, as on a stop request. draining_ is cleared
// under the same lock that finds the overflow empty, so onMessage either adds to an overflow this
// loop still drains or puts directly.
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

// The client is taken out first so callbacks comparing client() stop acting. Then the retry timer
// is cancelled and the client closed, and tasks are stopped and restarted so a later Start can
// spawn again. Calling this twice finds no client the second time.
void Provider::Stop() {
  std::shared_ptr<mqtt::Client> c;
  {
    std::unique_lock lock(mu_);
    c = std::move(client_);
    subscriptions_.clear();
    held_.clear();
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
  // Without a host, Start returns at once until New is called again.
  host_.reset();
}

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Algorithm>(runtime);
}

// Forces the command variable to the owned value and hides it when it is visible, or when
// commandAlways is set and its text differs. The url becomes kLocalBroker only when a local broker
// is wanted and the url is empty. Changed variables are written in one call, and the result is
// true when any changed.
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

// The follower reads the provider stream under the negated index, matching where a negated
// EquipmentHost registers the inner provider. It gets a fresh uuid and delivers values to
// `receive`.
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
