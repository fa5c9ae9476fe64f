#include "platform/mqtt.hpp"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/crypto.hpp"
#include "platform/net_stream.hpp"
#include "platform/strings.hpp"
#include "platform/ws_tunnel.hpp"

namespace klv::mqtt {

namespace {

void initLibrary() {
  static const int once = [] {
    mosquitto_lib_init();
    return 0;
  }();
  (void)once;
}

std::string describe(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

Result<Url> parseUrl(const std::string& text) {
  Url url;
  std::string rest = text;
  auto scheme = text.find("://");
  std::string name = scheme == std::string::npos ? "tcp" : strings::lower(text.substr(0, scheme));
  if (scheme != std::string::npos) rest = text.substr(scheme + 3);
  if (name == "tcp" || name == "mqtt") {
    url.tls = false;
  } else if (name == "ssl" || name == "tls" || name == "mqtts") {
    url.tls = true;
  } else if (name == "ws" || name == "wss") {
    url.websocket = true;
    url.tls = name == "wss";
  } else {
    return Error("mqtt: unknown scheme in " + text);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    url.path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  if (rest.empty()) return Error("mqtt: no host in " + text);
  url.port = url.websocket ? (url.tls ? 443 : 80) : (url.tls ? 8883 : 1883);
  if (rest.front() == '[') {  // [ipv6]:port
    auto close = rest.find(']');
    if (close == std::string::npos) return Error("mqtt: bad host in " + text);
    url.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') {
      auto port = strings::parseInt(rest.substr(1));
      if (!port || *port <= 0 || *port > 65535) return Error("mqtt: bad port in " + text);
      url.port = static_cast<int>(*port);
    }
    return url;
  }
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    auto port = strings::parseInt(rest.substr(colon + 1));
    if (!port || *port <= 0 || *port > 65535) return Error("mqtt: bad port in " + text);
    url.port = static_cast<int>(*port);
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return Error("mqtt: no host in " + text);
  url.host = rest;
  return url;
}

bool Completion::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

Status Completion::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Completion::complete(Status status) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    status_ = std::move(status);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& c : callbacks) {
    c.executor->post([fn = std::move(c.fn), status = status_]() { fn(status); });
  }
}

void Completion::then(Executor& executor, std::function<void(const Status&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      callbacks_.push_back(Callback{&executor, std::move(fn)});
      return;
    }
  }
  executor.post([fn = std::move(fn), status = status()]() { fn(status); });
}

void Completion::then(TimerService& timers, Executor& executor, std::chrono::milliseconds timeout,
                      std::function<void(const std::optional<Status>&)> fn) {
  // Whichever comes first, the outcome or the time-out, runs `fn`; the other finds it gone. The
  // completion's callback owns the shared part, the timer only looks at it.
  struct Once {
    std::mutex mu;
    std::function<void(const std::optional<Status>&)> fn;
    Timer timer;
    std::function<void(const std::optional<Status>&)> take() {
      std::lock_guard lock(mu);
      return std::move(fn);
    }
  };
  auto once = std::make_shared<Once>();
  once->fn = std::move(fn);
  std::weak_ptr<Once> weak = once;
  Timer timer = timers.after(timeout, [weak] {
    if (auto o = weak.lock())
      if (auto fn = o->take()) fn(std::nullopt);
  });
  {
    std::lock_guard lock(once->mu);
    once->timer = std::move(timer);
  }
  then(executor, [once](const Status& status) {
    Timer timer;
    std::function<void(const std::optional<Status>&)> fn;
    {
      std::lock_guard lock(once->mu);
      fn = std::move(once->fn);
      timer = std::move(once->timer);
    }
    timer.cancel();
    if (fn) fn(status);
  });
}

bool Completion::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

struct Loop::Registration {
  Registration(Client* c, mosquitto* m, int f, bool t, uint64_t g)
      : client(c), mosq(m), fd(f), tls(t), generation(g) {}
  Client* client;
  mosquitto* mosq;
  int fd;
  bool tls;
  uint64_t generation;       // tells a registration from a later one at the same address
  uint32_t events = 0;       // network thread only
  bool writeQueued = false;  // under the loop's mu_
  // Network thread only: when bytes last came in, and since when a write has been waiting.
  std::chrono::steady_clock::time_point lastIn = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> writeWaiting;
  // Every read, write and keep-alive of libmosquitto on this connection happens under `io`:
  // the network thread takes it, a publishing thread tries it and writes its packet itself.
  std::mutex io;
  std::atomic<bool> live{false};  // registered with the loop and not dropped
};

Loop::Loop(Executor& executor, TimerService& timers, Logger log)
    : executor_(executor), timers_(timers), log_(std::move(log)) {
  initLibrary();
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { loop(); });
}

Loop::~Loop() {
  stopping_.store(true);
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  ::close(epoll_);
}

size_t Loop::connections() const {
  return count_.load();
}

std::vector<Loop::BrokerState> Loop::brokers() const {
  std::lock_guard lock(brokersMu_);
  std::vector<BrokerState> out;
  out.reserve(brokers_.size());
  for (const auto& [name, state] : brokers_) out.push_back(state);
  return out;
}

void Loop::noteConnected(const std::string& broker, bool again) {
  std::lock_guard lock(brokersMu_);
  auto& state = brokers_[broker];
  state.broker = broker;
  ++state.up;
  if (again) ++state.reconnects;
}

void Loop::noteLost(const std::string& broker) {
  std::lock_guard lock(brokersMu_);
  auto& state = brokers_[broker];
  if (state.up > 0) --state.up;
}

void Loop::run(std::function<void()> fn) {
  if (onLoopThread()) {
    fn();
    return;
  }
  bool wake;
  {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(fn));
    wake = !wakePending_;
    wakePending_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }
}

void Loop::runAndWait(std::function<void()> fn) {
  if (onLoopThread() || stopping_.load()) {
    fn();
    return;
  }
  auto done = std::make_shared<Completion>();
  run([fn = std::move(fn), done] {
    fn();
    done->complete({});
  });
  done->wait(std::chrono::hours(24));
}

void Loop::wantWrite(Registration* reg) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (reg->writeQueued) return;
    reg->writeQueued = true;
    writes_.push_back(reg);
    // From the network thread itself (a handler that publishes) the loop sees it anyway.
    wake = !wakePending_ && !onLoopThread();
    if (wake) wakePending_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }
}

void Loop::updateInterest(Registration* reg) {
  // Under the I/O lock: a publisher's failed write closes the socket, and its number may then
  // belong to another connection, whose interest must not be changed for this one.
  std::lock_guard io(reg->io);
  if (mosquitto_socket(reg->mosq) != reg->fd) return;
  uint32_t events = 0;
  if (reg->client->wantsInput()) events |= EPOLLIN;
  // Write interest only while the socket could not take everything: a publication is written
  // at once, without arming and disarming epoll for it.
  if (mosquitto_want_write(reg->mosq)) events |= EPOLLOUT;
  if (events == reg->events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = reg;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, reg->fd, &ev) == 0) reg->events = events;
}

void Loop::drop(Registration* reg) {
  if (!registrations_.erase(reg)) return;
  reg->live.store(false);
  // When libmosquitto already closed the socket, the kernel removed it from epoll, and its
  // number may belong to another connection by now: leave epoll alone then.
  if (mosquitto_socket(reg->mosq) == reg->fd) epoll_ctl(epoll_, EPOLL_CTL_DEL, reg->fd, nullptr);
  {
    std::lock_guard lock(mu_);
    for (auto& w : writes_) {
      if (w == reg) w = nullptr;
    }
  }
  count_.fetch_sub(1);
}

void Loop::retire(Registration* reg) {
  if (onLoopThread())
    retired_.push_back(reg);
  else
    delete reg;  // the loop has stopped and runs nothing any more
}

void Loop::service(Registration* reg, uint32_t events) {
  mosquitto* mosq = reg->mosq;
  Client* client = reg->client;
  std::unique_lock io(reg->io);
  auto lost = [&](int rc) {
    // libmosquitto closed the socket and reported the disconnection.
    io.unlock();
    client->deliver();
    client->ended(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc);
  };
  if (events & EPOLLOUT) {
    reg->writeWaiting.reset();  // the socket takes bytes again
    int rc = mosquitto_loop_write(mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) return lost(rc);
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) &&
      (client->wantsInput() || (events & (EPOLLERR | EPOLLHUP)))) {
    // Several packets per wake-up: as long as the socket (or TLS) still holds data.
    reg->lastIn = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
      int rc = mosquitto_loop_read(mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS) return lost(rc);
      // Handlers run outside libmosquitto's locks and outside `io`, so that a thread that
      // publishes while holding a lock a handler takes can always finish its write.
      io.unlock();
      client->deliver();
      if (!registrations_.count(reg) || !client->wantsInput()) break;
      io.lock();
      // A plain socket with more data is reported again by epoll; TLS may hold decrypted data
      // the socket no longer shows.
      if (!reg->tls) break;
      auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
      int available = 0;
      if (ioctl(reg->fd, FIONREAD, &available) != 0) available = 0;
      if ((!ssl || SSL_pending(ssl) <= 0) && available <= 0) break;
    }
  }
  if (!registrations_.count(reg)) return;
  if (!io.owns_lock()) io.lock();
  if (mosquitto_want_write(mosq)) {
    int rc = mosquitto_loop_write(mosq, 1);  // replies queued by the handlers just run
    if (rc != MOSQ_ERR_SUCCESS) return lost(rc);
  }
  io.unlock();
  updateInterest(reg);
}

void Loop::loop() {
  threadId_.store(std::this_thread::get_id());
  epoll_event events[128];
  auto nextMisc = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!stopping_.load()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    nextMisc - std::chrono::steady_clock::now())
                    .count();
    int n = epoll_wait(epoll_, events, 128, static_cast<int>(std::max<int64_t>(0, wait)));
    {
      // The handlers of one wake-up hand their work to the executor together.
      Executor::Batch batch(executor_);
      for (int i = 0; i < n; ++i) {
        // Watchers are told from connections by the low bit of their address.
        if (auto raw = reinterpret_cast<uintptr_t>(events[i].data.ptr); raw & 1) {
          auto* w = reinterpret_cast<Watcher*>(raw & ~uintptr_t(1));
          if (watchers_.count(w)) w->fn(events[i].events);
          continue;
        }
        auto* reg = static_cast<Registration*>(events[i].data.ptr);
        if (!reg) {
          uint64_t value;
          (void)::read(wake_, &value, sizeof value);
          continue;
        }
        if (registrations_.count(reg)) service(reg, events[i].events);
      }
    }
    std::vector<std::function<void()>> commands;
    std::vector<Registration*> writes;
    {
      std::lock_guard lock(mu_);
      commands.swap(commands_);
      writes.swap(writes_);
      for (auto* w : writes) {
        if (w) w->writeQueued = false;
      }
      wakePending_ = false;
    }
    for (auto& c : commands) c();
    for (auto* reg : writes) {
      if (!reg || !registrations_.count(reg)) continue;
      if (mosquitto_want_write(reg->mosq)) {
        service(reg, EPOLLOUT);
      } else {
        updateInterest(reg);
      }
    }
    freeUnwatched();
    for (auto* reg : retired_) delete reg;
    retired_.clear();
    if (auto now = std::chrono::steady_clock::now(); now >= nextMisc) {
      nextMisc = now + std::chrono::seconds(1);
      std::vector<Registration*> all(registrations_.begin(), registrations_.end());
      for (auto* reg : all) {
        if (!registrations_.count(reg)) continue;
        int rc;
        {
          std::lock_guard io(reg->io);
          rc = mosquitto_loop_misc(reg->mosq);  // keep-alive pings
        }
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) rc = reg->client->stalled(*reg, now);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
          reg->client->ended(rc);
        } else if (registrations_.count(reg)) {
          updateInterest(reg);
        }
      }
    }
  }
  // Stopping: every remaining connection is dropped without ceremony.
  std::vector<Registration*> all(registrations_.begin(), registrations_.end());
  for (auto* reg : all) drop(reg);
  std::vector<Watcher*> watchers(watchers_.begin(), watchers_.end());
  for (auto* w : watchers) unwatch(w);
  freeUnwatched();
  for (auto* reg : retired_) delete reg;
  retired_.clear();
}

Loop::Watcher* Loop::watch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  auto* w = new Watcher{fd, events, std::move(fn)};
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(w) | 1);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete w;
    return nullptr;
  }
  watchers_.insert(w);
  return w;
}

void Loop::rewatch(Watcher* w, uint32_t events) {
  if (!watchers_.count(w) || w->events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(w) | 1);
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, w->fd, &ev) == 0) w->events = events;
}

void Loop::unwatch(Watcher* w) {
  if (!watchers_.erase(w)) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, w->fd, nullptr);
  unwatched_.push_back(w);
}

void Loop::freeUnwatched() {
  // Moved out first: freeing a watcher may free a tunnel, which never watches again.
  auto list = std::move(unwatched_);
  unwatched_.clear();
  for (auto* w : list) delete w;
}

// One attempt: everything it opened is closed when it ends, whatever it ends in.
struct Client::Attempt {
  uint64_t id = 0;
  // Started by Connect: not retried by the client when it fails.
  bool first = true;
  CompletionPtr done = std::make_shared<Completion>();
  // The time-out of the current phase (the dial, then the broker's answer) and which arming it
  // is, under the client's timersMu_.
  Timer expiry;
  uint64_t armed = 0;
  // Network thread only: a websocket's dial until its tunnel runs.
  std::shared_ptr<WsConnector> connector;
};

Result<std::shared_ptr<Client>> Client::create(Loop& loop, Options options) {
  auto url = parseUrl(options.url);
  if (!url) return url.error();
  return std::shared_ptr<Client>(new Client(loop, std::move(options), *url));
}

Client::Client(Loop& loop, Options options, Url url)
    : loop_(loop),
      options_(std::move(options)),
      url_(std::move(url)),
      broker_(url_.host + ":" + std::to_string(url_.port)),
      log_(loop.log_),
      tasks_(loop.executor_) {}

Client::~Client() {
  close();
}

namespace {
CompletionPtr completed(Status status) {
  auto c = std::make_shared<Completion>();
  c->complete(std::move(status));
  return c;
}
CompletionPtr notConnected() {
  return completed(Error("mqtt: not connected"));
}
// libmosquitto takes topics as C strings: one with a NUL would be cut there and reach another
// topic (a reply meant for "/a\0b/resp" would land on "/a"), so such topics are refused.
bool cutByNul(const std::string& topic) {
  return topic.find('\0') != std::string::npos;
}
CompletionPtr nulInTopic() {
  return completed(Error("mqtt: the topic holds a NUL byte"));
}
}  // namespace

bool Client::Connecting() const {
  std::lock_guard lock(stateMu_);
  return attempt_ != nullptr;
}

bool Client::current(const std::shared_ptr<Attempt>& attempt) const {
  std::lock_guard lock(stateMu_);
  return attempt_ == attempt && !closed_ && wanted_;
}

CompletionPtr Client::Connect() {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return completed(Error("mqtt: client closed"));
    wanted_ = true;
    // Never a second attempt, and never one over a live connection.
    if (connected_.load()) return completed({});
    if (attempt_) return attempt_->done;
    attempt = beginLocked(true);
  }
  {
    std::lock_guard lock(timersMu_);
    backoff_ = std::chrono::milliseconds(1000);
  }
  launch(attempt);
  return attempt->done;
}

std::shared_ptr<Client::Attempt> Client::beginLocked(bool first) {
  attempt_ = std::make_shared<Attempt>();
  attempt_->id = ++attempts_;
  attempt_->first = first;
  return attempt_;
}

void Client::expireAfter(const std::shared_ptr<Attempt>& attempt, std::chrono::milliseconds after) {
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Attempt> weakAttempt = attempt;
  std::lock_guard lock(timersMu_);
  uint64_t arming = ++attempt->armed;
  attempt->expiry = loop_.timers_.after(after, [weak, weakAttempt, arming] {
    auto self = weak.lock();
    if (!self) return;
    self->loop_.run([self, weakAttempt, arming] {
      auto a = weakAttempt.lock();
      if (!a || !self->current(a)) return;
      {
        std::lock_guard lock(self->timersMu_);
        if (a->armed != arming) return;  // a later phase has a time-out of its own
      }
      self->ended(MOSQ_ERR_TIMEOUT, "mqtt: connect " + self->options_.url + ": connect timed out");
    });
  });
}

void Client::launch(const std::shared_ptr<Attempt>& attempt) {
  {
    std::lock_guard lock(timersMu_);
    attemptStarted_ = loop_.timers_.clock().steadyNow();
  }
  expireAfter(attempt, url_.websocket ? options_.dialTimeout : options_.connectTimeout);
  std::weak_ptr<Client> weak = weak_from_this();
  bool spawned = tasks_.spawn([weak, attempt](std::stop_token) {
    if (auto self = weak.lock()) self->prepare(attempt);
  });
  if (!spawned) {
    loop_.run([weak, attempt] {
      if (auto self = weak.lock(); self && self->current(attempt))
        self->ended(MOSQ_ERR_INVAL, "client closed");
    });
  }
}

// On the executor, briefly: a fresh handle and the non-blocking connect (names are resolved
// here, not on the network thread); the network thread takes over from there.
void Client::prepare(const std::shared_ptr<Attempt>& attempt) {
  if (!current(attempt)) return;
  std::weak_ptr<Client> weak = weak_from_this();
  auto fail = [&](mosquitto* mosq, const std::string& why) {
    if (mosq) mosquitto_destroy(mosq);
    loop_.run([weak, attempt, why] {
      if (auto self = weak.lock(); self && self->current(attempt))
        self->ended(MOSQ_ERR_UNKNOWN, why);
    });
  };
  mosquitto* mosq = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(),
                                  options_.cleanSession, this);
  if (!mosq) return fail(nullptr, "mqtt: cannot create a client");
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_threaded_set(mosq, true);
  if (!options_.username.empty() || options_.password) {
    mosquitto_username_pw_set(mosq, options_.username.empty() ? nullptr : options_.username.c_str(),
                              options_.password ? options_.password->c_str() : nullptr);
  }
  if (url_.tls && !url_.websocket) {
    int rc =
        options_.caFile.empty()
            ? mosquitto_tls_set(mosq, nullptr, crypto::kSystemCaPath, nullptr, nullptr, nullptr)
            : mosquitto_tls_set(mosq, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_tls_opts_set(mosq, 1 /* verify peer */, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
    if (rc != MOSQ_ERR_SUCCESS) return fail(mosq, "mqtt: tls: " + describe(rc));
  }
  mosquitto_connect_callback_set(mosq, &Client::onConnectCb);
  mosquitto_disconnect_callback_set(mosq, &Client::onDisconnectCb);
  mosquitto_message_callback_set(mosq, &Client::onMessageCb);
  mosquitto_publish_callback_set(mosq, &Client::onPublishCb);
  mosquitto_subscribe_callback_set(mosq, &Client::onSubscribeCb);
  mosquitto_unsubscribe_callback_set(mosq, &Client::onUnsubscribeCb);
  if (!attempt->first && options_.onReconnecting) options_.onReconnecting();

  if (url_.websocket) {
    // The dial, TLS and the upgrade are events of the network thread; libmosquitto connects to
    // the tunnel's loopback end once the websocket is up.
    auto addresses = net::resolve(url_.host, url_.port);
    if (!addresses)
      return fail(mosq, "mqtt: connect " + options_.url + ": dial " + url_.host + ":" +
                            std::to_string(url_.port) + ": " + addresses.message());
    ws::Endpoint endpoint{url_.tls, url_.host, url_.port, url_.path, options_.caFile};
    loop_.run([weak, attempt, mosq, endpoint, addresses = std::move(*addresses)]() mutable {
      auto self = weak.lock();
      if (!self || !self->current(attempt)) {
        mosquitto_destroy(mosq);
        return;
      }
      std::string url = self->options_.url;
      // The handle until libmosquitto connects to the tunnel: closed with the connector otherwise.
      struct Handle {
        mosquitto* mosq = nullptr;
        ~Handle() {
          if (mosq) mosquitto_destroy(mosq);
        }
      };
      auto handle = std::make_shared<Handle>();
      handle->mosq = mosq;
      std::weak_ptr<Attempt> weakAttempt = attempt;
      attempt->connector = std::make_shared<WsConnector>(
          self->loop_, endpoint, std::move(addresses),
          [weak, weakAttempt, handle](int port) -> Result<int> {
            auto self = weak.lock();
            auto attempt = weakAttempt.lock();
            if (!self || !attempt) return Error("attempt given up");
            return self->connectInner(attempt, std::exchange(handle->mosq, nullptr), port);
          },
          [weak, weakAttempt, url](Result<std::shared_ptr<Tunnel>> tunnel) {
            auto self = weak.lock();
            auto attempt = weakAttempt.lock();
            if (!self || !attempt || !self->current(attempt)) {
              if (tunnel) (*tunnel)->shut();
              return;
            }
            if (!tunnel)
              return self->ended(MOSQ_ERR_UNKNOWN,
                                 "mqtt: connect " + url + ": " + tunnel.message());
            self->tunnel_ = *tunnel;
            attempt->connector.reset();
          });
      attempt->connector->start();
      // A connector that failed at once has ended the attempt; one that dialled hands over to the
      // broker's answer, which has its own time-out.
    });
    return;
  }
  int rc = mosquitto_connect_async(mosq, url_.host.c_str(), url_.port, options_.keepAliveSeconds);
  int fd = rc == MOSQ_ERR_SUCCESS ? mosquitto_socket(mosq) : -1;
  if (rc != MOSQ_ERR_SUCCESS || fd < 0)
    return fail(mosq, "mqtt: connect " + options_.url + ": " +
                          (rc != MOSQ_ERR_SUCCESS ? describe(rc) : std::string("no socket")));
  loop_.run([weak, attempt, mosq, fd] {
    auto self = weak.lock();
    if (!self) {
      mosquitto_destroy(mosq);
      return;
    }
    self->install(attempt, mosq, fd);
  });
}

Result<int> Client::connectInner(const std::shared_ptr<Attempt>& attempt, mosquitto* mosq,
                                 int port) {
  // Network thread; a numeric loopback address needs no lookup.
  int rc = mosquitto_connect_async(mosq, "127.0.0.1", port, options_.keepAliveSeconds);
  int fd = rc == MOSQ_ERR_SUCCESS ? mosquitto_socket(mosq) : -1;
  if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
    mosquitto_destroy(mosq);
    return Error(rc != MOSQ_ERR_SUCCESS ? describe(rc) : std::string("no socket"));
  }
  if (!install(attempt, mosq, fd)) return Error("attempt given up");
  // From here the broker's answer has a time-out of its own.
  expireAfter(attempt, options_.connectTimeout);
  return fd;
}

bool Client::install(const std::shared_ptr<Attempt>& attempt, mosquitto* mosq, int fd) {
  // Network thread. An attempt given up meanwhile closes its handle here.
  if (!current(attempt)) {
    mosquitto_destroy(mosq);
    return false;
  }
  auto* reg = new Loop::Registration(this, mosq, fd, url_.tls && !url_.websocket,
                                     loop_.generation_.fetch_add(1));
  std::unique_lock lock(handleMu_);
  // The previous connection closed its handle when it ended; one attempt at a time.
  if (mosq_ || reg_) teardownLocked();
  mosq_ = mosq;
  reg_ = reg;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.ptr = reg;
  if (epoll_ctl(loop_.epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    lock.unlock();
    ended(MOSQ_ERR_ERRNO, "mqtt: connect " + options_.url + ": " + std::strerror(errno));
    return false;
  }
  reg->events = ev.events;
  reg->live.store(true);
  loop_.registrations_.insert(reg);
  loop_.count_.fetch_add(1);
  return true;
}

void Client::teardownLocked() {
  // Network thread, handleMu_ held exclusively: nobody else uses the handle now.
  if (reg_) {
    loop_.drop(reg_);
    loop_.retire(reg_);
    reg_ = nullptr;
  }
  if (mosq_) {
    mosquitto_destroy(mosq_);  // closes the socket at once
    mosq_ = nullptr;
  }
  if (auto tunnel = tunnel_.lock()) tunnel->shut();
  tunnel_.reset();
}

void Client::scheduleReconnect() {
  if (!options_.autoReconnect) return;
  {
    std::lock_guard lock(stateMu_);
    if (!wanted_ || closed_) return;
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::lock_guard lock(timersMu_);
  // The interval runs from the start of the last attempt: one that hung until its time-out
  // does not push the next beyond the ceiling.
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      loop_.timers_.clock().steadyNow() - attemptStarted_);
  auto delay = std::max(std::chrono::milliseconds(0), backoff_ - spent);
  backoff_ = std::min(backoff_ * 2, options_.maxReconnectInterval);
  reconnect_ = loop_.timers_.after(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Attempt> attempt;
    {
      std::lock_guard lock(self->stateMu_);
      if (!self->wanted_ || self->closed_ || self->connected_.load() || self->attempt_) return;
      attempt = self->beginLocked(false);
    }
    self->launch(attempt);
  });
}

void Client::connected(int rc) {
  // Network thread, inside libmosquitto's read.
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(stateMu_);
    attempt = attempt_;
  }
  if (rc != 0) {
    // The broker refused; the read that brought the answer fails next, and the loop ends the
    // attempt (which schedules the next one when one is due).
    if (attempt)
      attempt->done->complete(
          Error(std::string("mqtt: connection refused: ") + mosquitto_connack_string(rc)));
    return;
  }
  {
    std::lock_guard lock(stateMu_);
    if (attempt_ != attempt) return;
    attempt_.reset();
    connected_.store(true);
  }
  loop_.noteConnected(broker_, everConnected_.exchange(true));
  Timer expiry;
  {
    std::lock_guard lock(timersMu_);
    backoff_ = std::chrono::milliseconds(1000);
    if (attempt) expiry = std::move(attempt->expiry);
  }
  expiry.cancel();  // its callback only hands over to this thread: a short wait at most
  if (attempt) attempt->done->complete({});
  if (options_.onConnect) {
    std::weak_ptr<Client> weak = weak_from_this();
    (void)tasks_.spawn([weak](std::stop_token) {
      if (auto self = weak.lock()) self->options_.onConnect();
    });
  }
}

void Client::ended(int rc, const std::string& why) {
  // Network thread: the connection or the attempt is over.
  std::shared_ptr<Attempt> attempt;
  bool was, wanted;
  {
    std::lock_guard lock(stateMu_);
    attempt = std::move(attempt_);
    was = connected_.exchange(false);
    wanted = wanted_ && !closed_;
  }
  if (was) loop_.noteLost(broker_);
  {
    std::unique_lock lock(handleMu_);
    teardownLocked();
  }
  if (attempt && attempt->connector) {
    attempt->connector->abort();
    attempt->connector.reset();
  }
  inbox_.clear();
  held_ = 0;
  if (attempt) {
    Timer expiry;
    {
      std::lock_guard lock(timersMu_);
      expiry = std::move(attempt->expiry);
    }
    expiry.cancel();  // its callback only hands over to this thread: a short wait at most
  }
  failPending(rc == MOSQ_ERR_SUCCESS ? "disconnected" : "connection lost: " + describe(rc));
  if (attempt) {
    attempt->done->complete(
        Error(!why.empty() ? why : "mqtt: connect " + options_.url + ": " + describe(rc)));
    if (!attempt->first) scheduleReconnect();
    return;  // a first connection that failed is not retried by the client
  }
  if (!was || !wanted) return;
  {
    std::lock_guard lock(timersMu_);
    attemptStarted_ = loop_.timers_.clock().steadyNow();  // the first retry waits a whole interval
  }
  if (options_.onConnectionLost) {
    std::weak_ptr<Client> weak = weak_from_this();
    std::string what = describe(rc);
    (void)tasks_.spawn([weak, what](std::stop_token) {
      if (auto self = weak.lock()) self->options_.onConnectionLost(what);
    });
  }
  if (everConnected_.load()) scheduleReconnect();
}

void Client::failPending(const std::string& why) {
  std::map<int, CompletionPtr> pending;
  {
    std::lock_guard lock(completionsMu_);
    pending.swap(pending_);
    early_.clear();
  }
  for (auto& [mid, c] : pending) c->complete(Error("mqtt: " + why));
}

CompletionPtr Client::submit(int rc, int mid) {
  auto c = std::make_shared<Completion>();
  if (rc != MOSQ_ERR_SUCCESS) {
    c->complete(Error("mqtt: " + describe(rc)));
    return c;
  }
  {
    std::lock_guard lock(completionsMu_);
    if (early_.erase(mid)) {
      c->complete({});
    } else {
      pending_[mid] = c;
    }
  }
  // Tracked before the write, so a write done here completes it directly.
  flush();
  return c;
}

int Client::stalled(Loop::Registration& reg, std::chrono::steady_clock::time_point now) const {
  // libmosquitto pings after a keep-alive without traffic and gives up only a whole keep-alive
  // later; an unanswered ping ends the connection after the ping time-out instead.
  if (connected_.load() && options_.keepAliveSeconds > 0 &&
      now - reg.lastIn > std::chrono::seconds(options_.keepAliveSeconds) + options_.pingTimeout)
    return MOSQ_ERR_KEEPALIVE;
  if (!mosquitto_want_write(reg.mosq)) {
    reg.writeWaiting.reset();
    return MOSQ_ERR_SUCCESS;
  }
  if (!reg.writeWaiting) reg.writeWaiting = now;
  if (now - *reg.writeWaiting > options_.writeTimeout) return MOSQ_ERR_TIMEOUT;
  return MOSQ_ERR_SUCCESS;
}

bool Client::wantsInput() const {
  return !paused_ || held_ < options_.holdLimit;
}

void Client::finished(int mid) {
  CompletionPtr c;
  {
    std::lock_guard lock(completionsMu_);
    auto it = pending_.find(mid);
    if (it == pending_.end()) {
      early_.insert(mid);
      return;
    }
    c = std::move(it->second);
    pending_.erase(it);
  }
  c->complete({});
}

CompletionPtr Client::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
  if (cutByNul(topic)) return nulInTopic();
  if (handler) {
    std::lock_guard lock(routesMu_);
    bool replaced = false;
    for (auto& [filter, h] : routes_) {
      if (filter == topic) {
        h = handler;
        replaced = true;
      }
    }
    if (!replaced) routes_.emplace_back(topic, handler);
  }
  std::shared_lock lock(handleMu_);
  if (!mosq_ || !connected_.load()) return notConnected();
  int mid = 0;
  int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos);
  return submit(rc, mid);
}

CompletionPtr Client::Unsubscribe(const std::string& topic) {
  if (cutByNul(topic)) return nulInTopic();
  {
    std::lock_guard lock(routesMu_);
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                                 [&](const auto& r) { return r.first == topic; }),
                  routes_.end());
  }
  std::shared_lock lock(handleMu_);
  if (!mosq_ || !connected_.load()) return notConnected();
  int mid = 0;
  int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str());
  return submit(rc, mid);
}

CompletionPtr Client::Publish(const std::string& topic, const std::string& payload, int qos,
                              bool retained) {
  if (cutByNul(topic)) return nulInTopic();
  std::shared_lock lock(handleMu_);
  if (!mosq_ || !connected_.load()) return notConnected();
  int mid = 0;
  int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retained);
  return submit(rc, mid);
}

void Client::flush() {
  Loop::Registration* reg = reg_;
  if (!reg) return;
  // A handler's publication goes out when the network thread has run the handlers.
  if (loop_.onLoopThread()) return loop_.wantWrite(reg);
  // Elsewhere the caller writes its packet itself, unless the network thread is busy with this
  // connection right now: one hand-over less per publication.
  std::unique_lock io(reg->io, std::try_to_lock);
  if (!io.owns_lock() || !reg->live.load()) return loop_.wantWrite(reg);
  int rc = mosquitto_loop_write(mosq_, 1);
  bool more = mosquitto_want_write(mosq_);
  io.unlock();
  if (rc == MOSQ_ERR_SUCCESS) {
    if (more) loop_.wantWrite(reg);  // the socket is full: the network thread waits for room
    return;
  }
  // The write failed and libmosquitto closed the socket: the network thread ends the
  // connection as if it had seen the failure itself.
  loop_.run([weak = weak_from_this(), generation = reg->generation, rc] {
    if (auto self = weak.lock()) {
      self->lose(rc, [generation](const Loop::Registration& current) {
        return current.generation == generation && current.live.load();
      });
    }
  });
}

void Client::lose(int rc, const std::function<bool(const Loop::Registration&)>& still) {
  {
    std::shared_lock lock(handleMu_);
    if (!reg_ || !still(*reg_)) return;
  }
  ended(rc);
}

void Client::Disconnect() {
  {
    std::lock_guard lock(stateMu_);
    wanted_ = false;
  }
  {
    std::lock_guard lock(timersMu_);
    reconnect_.cancel();
  }
  loop_.runAndWait([this] {
    {
      std::shared_lock lock(handleMu_);
      if (mosq_ && reg_ && connected_.load()) {
        std::lock_guard io(reg_->io);
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);  // send DISCONNECT now; nobody waits for more
      }
    }
    ended(MOSQ_ERR_SUCCESS, "mqtt: disconnected");
  });
}

void Client::close() {
  {
    std::lock_guard lock(stateMu_);
    if (closed_) return;
    closed_ = true;
    wanted_ = false;
  }
  {
    std::lock_guard lock(timersMu_);
    reconnect_.cancel();
  }
  tasks_.stop();
  // The handle goes on the network thread, where it is the only user.
  loop_.runAndWait([this] { ended(MOSQ_ERR_SUCCESS, "mqtt: client closed"); });
  failPending("client closed");
}

void Client::pauseReading() {
  loop_.run([self = shared_from_this()] {
    self->paused_ = true;
    std::shared_lock lock(self->handleMu_);
    if (self->reg_ && self->loop_.registrations_.count(self->reg_))
      self->loop_.updateInterest(self->reg_);
  });
}

void Client::resumeReading() {
  loop_.run([self = shared_from_this()] {
    self->paused_ = false;
    // What was held back goes first; a handler may pause again.
    self->deliver();
    std::shared_lock lock(self->handleMu_);
    if (self->reg_ && self->loop_.registrations_.count(self->reg_))
      self->loop_.updateInterest(self->reg_);
  });
}

void Client::message(const mosquitto_message* m) {
  // Inside libmosquitto's read, under its callback lock: kept for deliver().
  inbox_.push_back(Received{
      m->topic ? m->topic : "",
      std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
      m->retain});
  held_ += inbox_.back().payload.size() + inbox_.back().topic.size();
}

void Client::deliver() {
  std::vector<MessageHandler> handlers;
  while (!inbox_.empty() && !paused_) {
    Received m = std::move(inbox_.front());
    inbox_.pop_front();
    held_ -= m.payload.size() + m.topic.size();
    handlers.clear();
    {
      std::lock_guard lock(routesMu_);
      for (const auto& [filter, handler] : routes_) {
        bool match = false;
        if (mosquitto_topic_matches_sub(filter.c_str(), m.topic.c_str(), &match) ==
                MOSQ_ERR_SUCCESS &&
            match)
          handlers.push_back(handler);
      }
    }
    if (handlers.empty() && options_.retainedHandler) {
      options_.retainedHandler(m.topic, m.payload, m.retained);
      continue;
    }
    if (handlers.empty() && options_.defaultHandler) {
      options_.defaultHandler(m.topic, m.payload);
      continue;
    }
    for (auto& h : handlers) h(m.topic, m.payload);
  }
}

CompletionPtr settle(Client& client, const std::string& topic, bool subscribe,
                     const MessageHandler& handler, const std::function<bool()>& recorded) {
  for (;;) {
    auto done = subscribe ? client.Subscribe(topic, 0, handler) : client.Unsubscribe(topic);
    // A change of the record after this look issues after this issue, in its own turn.
    bool now = recorded();
    if (now == subscribe) return done;
    subscribe = now;
  }
}

void Client::onConnectCb(mosquitto*, void* obj, int rc) {
  static_cast<Client*>(obj)->connected(rc);
}
void Client::onDisconnectCb(mosquitto*, void*, int) {
  // Reported by the loop when it sees the connection end (it knows which registration).
}
void Client::onMessageCb(mosquitto*, void* obj, const mosquitto_message* m) {
  static_cast<Client*>(obj)->message(m);
}
void Client::onPublishCb(mosquitto*, void* obj, int mid) {
  static_cast<Client*>(obj)->finished(mid);
}
void Client::onSubscribeCb(mosquitto*, void* obj, int mid, int, const int*) {
  static_cast<Client*>(obj)->finished(mid);
}
void Client::onUnsubscribeCb(mosquitto*, void* obj, int mid) {
  static_cast<Client*>(obj)->finished(mid);
}

}  // namespace klv::mqtt
