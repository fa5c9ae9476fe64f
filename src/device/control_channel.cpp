#include "device/control_channel.hpp"

#include <fmt/format.h>

#include "device/handlers.hpp"
#include "model/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"
#include "rpc/cipher.hpp"
#include "rpc/messages.hpp"
#include "rpc/reply_topic.hpp"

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

void ControlChannel::setTiming(Timing timing) {
  std::unique_lock lock(mu_);
  timing_ = timing;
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
      if (it != self->subs_.end())
        for (const auto& [id, h] : it->second) handlers.push_back(h);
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
  // A scrape may ask while Start or Destroy replaces the queue.
  std::lock_guard lock(overflowMu_);
  return queue_ ? queue_->size() : 0;
}

Status ControlChannel::wait(const mqtt::CompletionPtr& c) const {
  // A completion that does not come within the wait counts as success.
  std::chrono::milliseconds limit;
  {
    std::shared_lock lock(mu_);
    limit = timing_.wait;
  }
  if (!c->wait(limit)) return {};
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
  {
    std::lock_guard lock(retryMu_);
    stopped_ = false;
  }
  tasks_ = std::make_unique<TaskGroup>(runtime_->executor);
  size_t threads = static_cast<size_t>(runtime_->config.Threads);
  for (size_t i = 0; i < threads; ++i) queueLog_.debug("start");
  auto queue = std::make_unique<RequestQueue>(
      runtime_->executor, kQueueCapacity, runtime_->config.RequestQueueBytes, threads,
      [weak](RequestQueue::Entry& e) {
        if (auto self = weak.lock()) self->worker(e);
      },
      [weak] {
        if (auto self = weak.lock()) self->roomAgain();
      });
  {
    std::lock_guard lock(overflowMu_);
    queue.swap(queue_);
  }
  queue.reset();  // an earlier queue waits for its workers, which may take overflowMu_

  Settings s = settings();
  Timing timing;
  {
    std::shared_lock lock(mu_);
    timing = timing_;
  }
  mqtt::Options o;
  o.url = s.url;
  o.clientId = crypto::uuid4();
  o.username = s.login;
  o.password = s.password;
  o.cleanSession = true;
  o.keepAliveSeconds = 30;
  o.dialTimeout = timing.dial;
  o.connectTimeout = timing.connect;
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
  auto created = mqtt::Client::create(runtime_->mqtt, std::move(o));
  if (!created) {
    // The address will not parse at the next try either: said once, never retried.
    log_.error(fmt::format("error connect to mqtt: {}", created.message()));
    return;
  }
  {
    std::lock_guard lock(clientMu_);
    client_ = *created;
  }
  // The device starts its equipment once the first outcome is known; every attempt has its
  // time-outs, so this wait ends with them (the margin only guards against a lost answer).
  auto c = *created;
  auto done = c->Connect();
  if (!done->wait(timing.dial + timing.connect + std::chrono::seconds(5))) {
    c->Disconnect();  // given up: closed, never left to come up behind a retry
    connected(c, Error("connect timed out"));
    return;
  }
  connected(c, done->status());
}

void ControlChannel::connected(const std::shared_ptr<mqtt::Client>& c, const Status& outcome) {
  if (client() != c) return;  // destroyed meanwhile
  if (outcome) {
    connectedOnce_.store(true);
    log_.info("connect");
    return;
  }
  log_.error(fmt::format("error connect to mqtt: {}", outcome.message()));
  // Tried again later, until it works or the channel is destroyed; later losses are the
  // client's own reconnection. Nothing waits on a thread meanwhile.
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  std::chrono::milliseconds after;
  {
    std::shared_lock lock(mu_);
    after = timing_.retry;
  }
  std::lock_guard lock(retryMu_);
  // A stop ends the attempt under way with a failure, which must not bring the channel back.
  if (client() != c || stopped_) return;
  retry_ = runtime_->timers.after(after, [weak, c] {
    if (auto self = weak.lock()) self->retry(c);
  });
}

void ControlChannel::retry(const std::shared_ptr<mqtt::Client>& c) {
  if (client() != c || connectedOnce_.load()) return;
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  c->Connect()->then(runtime_->executor, [weak, c](const Status& outcome) {
    if (auto self = weak.lock()) self->connected(c, outcome);
  });
}

struct ControlChannel::Resubscription {
  std::shared_ptr<mqtt::Client> client;
  uint64_t connection;
  // Topics with the handler the client gets; the channel's own three come first.
  std::vector<std::pair<std::string, MessageHandler>> topics;
  size_t own = 0;
};

void ControlChannel::onConnect() {
  auto list = std::make_shared<Resubscription>();
  list->client = client();
  list->connection = ++connections_;
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  {
    std::shared_lock lock(mu_);
    if (!list->client || !device_) return;
    list->topics = {
        {topic("rpc"), nullptr},
        {topic("inf"), nullptr},
        {topic("resp"),
         [weak](const std::string& t, const std::string& p) {
           if (auto self = weak.lock()) self->messageResponse(t, p);
         }},
    };
  }
  list->own = list->topics.size();
  {
    std::lock_guard subsLock(subsMu_);
    for (const auto& [full, handlers] : subs_) list->topics.emplace_back(full, dispatcherFor(full));
  }
  resubscribe(std::move(list), 0);
}

void ControlChannel::resubscribe(std::shared_ptr<Resubscription> list, size_t next) {
  // A newer connection has a list of its own.
  if (list->connection != connections_.load() || client() != list->client) return;
  if (next == list->topics.size()) {
    log_.debug(fmt::format("subscribe to: {}", list->topics[0].first));
    return;
  }
  const auto& [full, handler] = list->topics[next];
  std::chrono::milliseconds limit;
  {
    std::shared_lock lock(mu_);
    limit = timing_.wait;
  }
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  // No lock is held while the broker answers. A topic unsubscribed meanwhile is given up again
  // once its subscription is through.
  list->client->Subscribe(full, 0, handler)
      ->then(runtime_->timers, runtime_->executor, limit,
             [weak, list, next](const std::optional<Status>& outcome) {
               auto self = weak.lock();
               if (!self) return;
               // An answer that does not come in time counts as success.
               if (outcome && !*outcome) {
                 self->log_.error(fmt::format("error Subscribe: {}", outcome->message()));
                 return;
               }
               const std::string& full = list->topics[next].first;
               if (next >= list->own) {
                 bool recorded;
                 {
                   std::lock_guard subsLock(self->subsMu_);
                   recorded = self->subs_.count(full) > 0;
                 }
                 if (!recorded) self->settle(*list->client, full, false);
               }
               self->resubscribe(list, next + 1);
             });
}

mqtt::CompletionPtr ControlChannel::settle(mqtt::Client& c, const std::string& full,
                                           bool subscribe) {
  return mqtt::settle(c, full, subscribe, dispatcherFor(full), [this, &full] {
    std::lock_guard subsLock(subsMu_);
    return subs_.count(full) > 0;
  });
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
  // The request runs either way; only a reply address that is a path of text levels is answered.
  auto replyTopic = rpc::ReplyTopic::For(req.Source);
  if (!replyTopic && refusedSources_.first(req.Source)) {
    std::string shown;
    json::appendString(strings::clip(req.Source), shown);
    log.warn("request not answered: its src is not a topic path",
             {{"error", replyTopic.message()}, {"src", shown}});
  }
  const auto began = std::chrono::steady_clock::now();
  device_->Processing(req, reply);
  countRequest(req.Method, reply, std::chrono::steady_clock::now() - began);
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
  if (entry.Data.size() >= kLargeRequest) runtime_->trimmer.released(entry.Data.size());
  if (!replyTopic) return;
  if (auto st = PublishRaw(replyTopic->str(), response::Encode(reply), false); !st)
    log.warn("error publishing response", {{"error", st.message()}});
}

void ControlChannel::countRequest(const std::string& method, const response::Model& reply,
                                  std::chrono::steady_clock::duration took) {
  // Only names of the method table become labels: a peer cannot grow the series.
  std::string name = strings::lower(method);
  if (!methodTable().contains(name)) name = "other";
  std::string code = reply.Error ? std::to_string(reply.Error->code) : "0";
  auto& m = runtime_->metrics;
  m.counter("klv_requests_total", "RPC requests answered, by method and result code (0: success).",
            {{"method", name}, {"code", code}})
      .inc();
  m.histogram("klv_request_duration_seconds", "Time from decoding a request to its result.",
              {{"method", name}}, metrics::latencyBuckets())
      .observe(std::chrono::duration<double>(took).count());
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

mqtt::Subscription ControlChannel::Subscribe(const std::string& topic, MessageHandler handler) {
  std::string full = "/" + Location() + topic;
  log_.debug(fmt::format("subscribe to: {}", full));
  // The record is made first: a re-subscription that starts now includes the topic, and one
  // made while the channel is down is made by the next connection.
  uint64_t id;
  {
    std::lock_guard subsLock(subsMu_);
    id = ++lastSubscription_;
    subs_[full].emplace_back(id, std::move(handler));
  }
  auto c = client();
  if (!c || !c->IsConnected()) return {id, {}};
  return {id, wait(settle(*c, full, true))};
}

Status ControlChannel::Unsubscribe(const std::string& topic, uint64_t id) {
  std::string full = "/" + Location() + topic;
  {
    std::lock_guard subsLock(subsMu_);
    auto it = subs_.find(full);
    if (it == subs_.end()) return {};
    auto& handlers = it->second;
    handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                  [id](const auto& h) { return h.first == id; }),
                   handlers.end());
    // Other handlers of the topic keep the broker's subscription.
    if (!handlers.empty()) return {};
    subs_.erase(it);
  }
  auto c = client();
  if (!c || !c->IsConnected()) return {};
  return wait(settle(*c, full, false));
}

void ControlChannel::Stop() {
  auto c = client();
  if (!c) return;
  {
    std::lock_guard lock(retryMu_);
    stopped_ = true;
    retry_.cancel();  // a stopped channel does not come back by itself
  }
  c->Disconnect();
  log_.info("disconnect");
}

void ControlChannel::Destroy() {
  std::shared_ptr<mqtt::Client> c;
  {
    std::lock_guard lock(clientMu_);
    c = std::move(client_);
  }
  {
    // With the client gone no outcome arms it again.
    std::lock_guard lock(retryMu_);
    retry_.cancel();
  }
  if (tasks_) tasks_->stop();
  if (queue_) {
    queue_->stop();
    Logger queueLog = log_.with("subsystem", "queue");
    for (size_t i = 0; runtime_ && i < runtime_->config.Threads; ++i) queueLog.debug("stop");
  }
  if (c) c->close();
  std::unique_ptr<RequestQueue> queue;
  {
    std::lock_guard lock(overflowMu_);
    queue.swap(queue_);
  }
  // The logger stays: an outcome of the last attempt may still be on its way to being logged
  // on another thread (it finds the client gone right after).
}

}  // namespace klv::device
