#include "device/control_channel.hpp"

#include <fmt/format.h>

#include "model/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"
#include "rpc/cipher.hpp"
#include "rpc/messages.hpp"

namespace klv::device {

ControlChannel::~ControlChannel() {
  Destroy();
}

void ControlChannel::Register(std::string projectId, std::string url, std::string login,
                              std::string location, std::optional<std::string> password,
                              std::optional<std::string> globalKey) {
  std::unique_lock lock(mu_);
  settings_ = Settings{std::move(location), std::move(url),       std::move(login),
                       std::move(password), std::move(globalKey), std::move(projectId)};
}

std::string ControlChannel::MarshalJSON() const {
  std::shared_lock lock(mu_);
  Json j = Json::object();
  j["type"] = "MQTT";
  j["location"] = settings_.location;
  j["url"] = settings_.url;
  j["login"] = settings_.login;
  j["password"] = settings_.password ? Json(*settings_.password) : Json();
  j["global_key"] = settings_.globalKey ? Json(*settings_.globalKey) : Json();
  j["project_id"] = settings_.projectId;
  return json::dump(j);
}

Status ControlChannel::UnmarshalJSON(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object())
    return Error("json: cannot unmarshal " + json::typeName(*doc) + " into mqttClient.T");
  Settings s;
  json::Reader r(*doc, "mqttClient.T");
  std::string type;
  r.read("type", type);
  r.read("location", s.location);
  r.read("url", s.url);
  r.read("login", s.login);
  r.read("password", s.password);
  r.read("global_key", s.globalKey);
  r.read("project_id", s.projectId);
  if (!r.ok()) return r.status();
  std::unique_lock lock(mu_);
  settings_ = std::move(s);
  return {};
}

ControlChannel::Settings ControlChannel::settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

std::string ControlChannel::Location() const {
  std::shared_lock lock(mu_);
  return settings_.location;
}

std::string ControlChannel::ProjectID() const {
  std::shared_lock lock(mu_);
  return settings_.projectId;
}

std::string ControlChannel::topic(const std::string& suffix) const {
  return "/" + settings_.location + device_->GlobalId() + "/" + suffix;
}

std::shared_ptr<mqtt::Client> ControlChannel::client() const {
  std::lock_guard lock(clientMu_);
  return client_;
}

MessageHandler ControlChannel::dispatcherFor(const std::string& full) {
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  return [weak, full](const std::string& t, const std::string& p) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<MessageHandler> handlers;
    {
      std::lock_guard lock(self->subsMu_);
      auto it = self->subs_.find(full);
      if (it != self->subs_.end()) handlers = it->second;
    }
    for (auto& h : handlers) {
      if (h) h(t, p);
    }
  };
}

bool ControlChannel::IsConnected() const {
  auto c = client();
  return c && c->IsConnected();
}

size_t ControlChannel::queued() const {
  return queue_ ? queue_->size() : 0;
}

Status ControlChannel::wait(const mqtt::CompletionPtr& c) const {
  // A completion that does not come within the wait counts as success.
  if (!c->wait(kWait)) return {};
  return c->status();
}

void ControlChannel::Start(ChannelOwner& device) {
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  {
    std::unique_lock lock(mu_);
    device_ = &device;
    runtime_ = &device.Runtime();
    log_ = device.Log().with("subsystem", "dev_provider").with("algorithm", "MQTT");
    queueLog_ = log_.with("subsystem", "queue");
  }
  tasks_ = std::make_unique<TaskGroup>(runtime_->executor);
  size_t threads = static_cast<size_t>(runtime_->config.Threads);
  for (size_t i = 0; i < threads; ++i) queueLog_.debug("start");
  queue_ = std::make_unique<RequestQueue>(
      runtime_->executor, kQueueCapacity, runtime_->config.RequestQueueBytes, threads,
      [weak](RequestQueue::Entry& e) {
        if (auto self = weak.lock()) self->worker(e);
      },
      [weak] {
        if (auto self = weak.lock()) self->roomAgain();
      });

  Settings s = settings();
  mqtt::Options o;
  o.url = s.url;
  o.clientId = crypto::uuid4();
  o.username = s.login;
  o.password = s.password;
  o.cleanSession = true;
  o.keepAliveSeconds = 30;
  o.connectTimeout = std::chrono::seconds(30);
  o.autoReconnect = true;
  o.maxReconnectInterval = std::chrono::seconds(60);
  o.onConnect = [weak] {
    if (auto self = weak.lock()) self->onConnect();
  };
  o.onConnectionLost = [weak](const std::string& error) {
    if (auto self = weak.lock()) self->log_.warn("connection lost", {{"error", error}});
  };
  o.onReconnecting = [weak, url = s.url] {
    if (auto self = weak.lock()) self->log_.warn(fmt::format("reconnect {}", url));
  };
  o.defaultHandler = [weak](const std::string& topic, const std::string& payload) {
    if (auto self = weak.lock()) self->message(topic, payload);
  };
  {
    std::lock_guard lock(clientMu_);
    options_ = std::move(o);
  }
  if (connect()) return;
  // Retried every minute until it works or the channel is destroyed (a client that could not be
  // made is made again); later losses are the client's own reconnection.
  retry_ = runtime_->timers.every(kRetry, [weak] {
    auto self = weak.lock();
    if (!self || self->connectedOnce_.load()) return;
    self->connect();
  });
}

std::shared_ptr<mqtt::Client> ControlChannel::clientOrCreate() {
  Result<std::shared_ptr<mqtt::Client>> created = std::shared_ptr<mqtt::Client>();
  {
    std::lock_guard lock(clientMu_);  // the network thread takes it too: no logging under it
    if (client_) return client_;
    created = mqtt::Client::create(runtime_->mqtt, options_);
    if (created) client_ = *created;
  }
  if (!created) {
    log_.error(fmt::format("error connect to mqtt: {}", created.message()));
    return nullptr;
  }
  return *created;
}

bool ControlChannel::connect() {
  auto c = clientOrCreate();
  if (!c) return false;
  auto done = c->Connect();
  done->wait(std::chrono::seconds(35));
  if (done->done() && done->status()) {
    connectedOnce_.store(true);
    log_.info("connect");
    return true;
  }
  std::string why = done->done() ? done->status().message() : std::string("connect timed out");
  log_.error(fmt::format("error connect to mqtt: {}", why));
  return false;
}

void ControlChannel::onConnect() {
  auto c = client();
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  std::vector<std::pair<std::string, MessageHandler>> order;
  {
    std::shared_lock lock(mu_);
    if (!c || !device_) return;
    order = {
        {topic("rpc"), nullptr},
        {topic("inf"), nullptr},
        {topic("resp"),
         [weak](const std::string& t, const std::string& p) {
           if (auto self = weak.lock()) self->messageResponse(t, p);
         }},
    };
  }
  const size_t own = order.size();
  {
    std::lock_guard subsLock(subsMu_);
    for (const auto& [full, handlers] : subs_) order.emplace_back(full, dispatcherFor(full));
  }
  // Without any lock: each subscription waits for the broker. A topic unsubscribed meanwhile
  // is given up again once its subscription is through.
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& [full, handler] = order[i];
    if (auto st = wait(c->Subscribe(full, 0, handler)); !st) {
      log_.error(fmt::format("error Subscribe: {}", st.message()));
      return;
    }
    if (i < own) continue;
    bool recorded;
    {
      std::lock_guard subsLock(subsMu_);
      recorded = subs_.count(full) > 0;
    }
    if (!recorded) (void)wait(c->Unsubscribe(full));
  }
  log_.debug(fmt::format("subscribe to: {}", topic("rpc")));
}

void ControlChannel::message(const std::string& topic, const std::string& payload) {
  // On the network thread: hand the request over and return.
  log_.logf(LogLevel::debug, "Received command to topic {}", strings::clip(topic));
  if (payload.size() > runtime_->config.MaxRequestSize) {
    // Dropped before it is copied anywhere; what reading it cost goes back after the burst.
    log_.warn(fmt::format("request of {} bytes dropped: the limit is {}", payload.size(),
                          runtime_->config.MaxRequestSize),
              {{"topic", strings::clip(topic)}});
    runtime_->trimmer.released(payload.size());
    return;
  }
  std::lock_guard lock(overflowMu_);
  if (!overflow_.empty() || !queue_ || !queue_->tryPush(RequestQueue::Entry{payload, topic})) {
    overflow_.push_back(RequestQueue::Entry{payload, topic});
    if (!paused_) {
      paused_ = true;
      if (auto c = client()) c->pauseReading();  // only this device's connection waits
    }
  }
}

void ControlChannel::roomAgain() {
  std::lock_guard lock(overflowMu_);
  while (!overflow_.empty() && queue_->tryPush(overflow_.front())) overflow_.pop_front();
  if (overflow_.empty() && paused_) {
    paused_ = false;
    if (auto c = client()) c->resumeReading();
  }
}

void ControlChannel::messageResponse(const std::string& topic, const std::string& payload) {
  log_.logf(LogLevel::debug, "Received resp to topic {}", strings::clip(topic));
  respQuery::Entry entry{device_->GlobalId(), payload, topic};
  if (runtime_->responses.tryPut(entry)) return;
  // A full reply queue must not hold up the network thread: the wait happens elsewhere.
  (void)tasks_->spawn([rt = runtime_, entry](std::stop_token stop) mutable {
    rt->responses.Put(std::move(entry), stop);
  });
}

void ControlChannel::worker(RequestQueue::Entry& entry) {
  const Logger& log = queueLog_;
  request::Model req;
  {
    std::shared_lock lock(mu_);
    req.GlobalKey = settings_.globalKey;
  }
  if (auto st = request::Decode(entry.Data, req); !st) {
    log.warn(fmt::format("error unmarshalling command: {}", strings::clip(st.message())));
    return;
  }
  auto reply = response::NewModel(req, device_->GlobalId(), runtime_->clock.nowMs());
  std::string replyTopic = "/" + req.Source + "/resp";
  device_->Processing(req, reply);
  if (reply.Error)
    log.warn(fmt::format("error processing response: {}", strings::clip(reply.Error->message)));
  if (runtime_->config.Debug && !reply.Result.is_null()) {
    if (!reply.Result.is_object()) {
      log.warn(fmt::format("error unmarshalling response: {}", "the result is not an object"));
    } else if (!reply.Result.contains("exp")) {
      log.warn(fmt::format("response method {}: missing 'exp' field", strings::clip(req.Method)));
    }
  }
  if (!reply.Result.is_null() && req.GlobalKey)
    reply.Result = rpc::KeyEncrypt(*req.GlobalKey, json::dump(reply.Result));
  if (auto st = PublishRaw(replyTopic, response::Encode(reply), false); !st)
    log.warn("error publishing response", {{"error", st.message()}});
  if (entry.Data.size() >= kLargeRequest) runtime_->trimmer.released(entry.Data.size());
}

Status ControlChannel::Publish(const std::string& topic, const std::string& payload,
                               bool retained) {
  return PublishRaw("/" + Location() + topic, payload, retained);
}

Status ControlChannel::PublishRaw(const std::string& topic, const std::string& payload,
                                  bool retained) {
  auto c = client();
  if (!c || !c->IsConnected()) return {};  // dropped while disconnected
  return wait(c->Publish(topic, payload, 0, retained));
}

Status ControlChannel::Subscribe(const std::string& topic, MessageHandler handler) {
  std::string full = "/" + Location() + topic;
  log_.debug(fmt::format("subscribe to: {}", full));
  // The record is made first: a re-subscription that starts now includes the topic, and one
  // made while the channel is down is made by the next connection.
  {
    std::lock_guard subsLock(subsMu_);
    subs_[full].push_back(std::move(handler));
  }
  auto c = client();
  if (!c || !c->IsConnected()) return {};
  return wait(c->Subscribe(full, 0, dispatcherFor(full)));
}

Status ControlChannel::Unsubscribe(const std::string& topic) {
  std::string full = "/" + Location() + topic;
  {
    std::lock_guard subsLock(subsMu_);
    subs_.erase(full);
  }
  auto c = client();
  if (!c || !c->IsConnected()) return {};
  return wait(c->Unsubscribe(full));
}

void ControlChannel::Stop() {
  auto c = client();
  if (!c) return;
  c->Disconnect();
  log_.info("disconnect");
}

void ControlChannel::Destroy() {
  retry_.cancel();
  if (tasks_) tasks_->stop();
  if (queue_) {
    queue_->stop();
    Logger queueLog = log_.with("subsystem", "queue");
    for (size_t i = 0; runtime_ && i < runtime_->config.Threads; ++i) queueLog.debug("stop");
  }
  std::shared_ptr<mqtt::Client> c;
  {
    std::lock_guard lock(clientMu_);
    c = std::move(client_);
  }
  if (c) c->close();
  queue_.reset();
  std::unique_lock lock(mu_);
  log_ = Logger();
}

}  // namespace klv::device
