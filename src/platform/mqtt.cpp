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
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    status_ = std::move(status);
  }
  cv_.notify_all();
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
  uint64_t generation;  // tells a registration from a later one at the same address
  uint32_t events = 0;  // network thread only
  bool paused = false;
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
  if (!reg->paused) events |= EPOLLIN;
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

void Loop::service(Registration* reg, uint32_t events) {
  mosquitto* mosq = reg->mosq;
  Client* client = reg->client;
  std::unique_lock io(reg->io);
  auto lost = [&](int rc) {
    // libmosquitto closed the socket and reported the disconnection.
    io.unlock();
    client->deliver();
    drop(reg);
    client->disconnected(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc);
  };
  if (events & EPOLLOUT) {
    reg->writeWaiting.reset();  // the socket takes bytes again
    int rc = mosquitto_loop_write(mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) return lost(rc);
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) &&
      (!reg->paused || (events & (EPOLLERR | EPOLLHUP)))) {
    // Several packets per wake-up: as long as the socket (or TLS) still holds data.
    reg->lastIn = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
      int rc = mosquitto_loop_read(mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS) return lost(rc);
      // Handlers run outside libmosquitto's locks and outside `io`, so that a thread that
      // publishes while holding a lock a handler takes can always finish its write.
      io.unlock();
      client->deliver();
      if (!registrations_.count(reg) || reg->paused) return;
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
          Client* client = reg->client;
          drop(reg);
          client->disconnected(rc);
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

Result<std::shared_ptr<Client>> Client::create(Loop& loop, Options options) {
  auto url = parseUrl(options.url);
  if (!url) return url.error();
  return std::shared_ptr<Client>(new Client(loop, std::move(options), *url));
}

Client::Client(Loop& loop, Options options, Url url)
    : loop_(loop),
      options_(std::move(options)),
      url_(std::move(url)),
      log_(loop.log_),
      tasks_(loop.executor_) {}

Client::~Client() {
  close();
}

void Client::close() {
  if (closed_.exchange(true)) return;
  wanted_.store(false);
  {
    std::lock_guard lock(timersMu_);
    reconnect_.cancel();
    connectTimeout_.cancel();
  }
  tasks_.stop();
  // The handle goes on the network thread, where it is the only user.
  loop_.runAndWait([this] {
    std::unique_lock lock(handleMu_);
    if (reg_) {
      loop_.drop(reg_);
      delete reg_;
      reg_ = nullptr;
    }
    if (mosq_) {
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
    }
  });
  connected_.store(false);
  failPending("client closed");
}

CompletionPtr Client::Connect() {
  auto done = std::make_shared<Completion>();
  if (closed_.load()) {
    done->complete(Error("mqtt: client closed"));
    return done;
  }
  {
    std::lock_guard lock(completionsMu_);
    connecting_ = done;
  }
  wanted_.store(true);
  {
    std::lock_guard lock(timersMu_);
    backoff_ = std::chrono::milliseconds(1000);
  }
  auto self = shared_from_this();
  if (!tasks_.spawn([self](std::stop_token stop) { self->attempt(true, stop); }))
    done->complete(Error("mqtt: client closed"));
  return done;
}

// One connection attempt, on the executor: a fresh handle, a non-blocking connect (names are
// resolved here, not on the network thread), then the network thread takes over.
void Client::attempt(bool first, std::stop_token stop) {
  if (!wanted_.load() || closed_.load()) return;
  {
    std::lock_guard lock(timersMu_);
    attemptStarted_ = loop_.timers_.clock().steadyNow();
  }
  mosquitto* mosq = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(),
                                  options_.cleanSession, this);
  auto fail = [&](const std::string& why) {
    if (mosq) mosquitto_destroy(mosq);
    CompletionPtr c;
    {
      std::lock_guard lock(completionsMu_);
      c = std::move(connecting_);
    }
    if (c) c->complete(Error(why));
    if (!first) scheduleReconnect();
  };
  if (!mosq) return fail("mqtt: cannot create a client");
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
    if (rc != MOSQ_ERR_SUCCESS) return fail("mqtt: tls: " + describe(rc));
  }
  mosquitto_connect_callback_set(mosq, &Client::onConnectCb);
  mosquitto_disconnect_callback_set(mosq, &Client::onDisconnectCb);
  mosquitto_message_callback_set(mosq, &Client::onMessageCb);
  mosquitto_publish_callback_set(mosq, &Client::onPublishCb);
  mosquitto_subscribe_callback_set(mosq, &Client::onSubscribeCb);
  mosquitto_unsubscribe_callback_set(mosq, &Client::onUnsubscribeCb);
  if (!first && options_.onReconnecting) options_.onReconnecting();
  // A websocket broker is reached through a tunnel: libmosquitto connects to its loopback end.
  std::string host = url_.host;
  int port = url_.port;
  std::optional<ws::Stream> outer;
  InnerEnd inner;
  if (url_.websocket) {
    auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
    auto s = ws::dial({url_.tls, url_.host, url_.port, url_.path, options_.caFile}, deadline, stop);
    if (!s) return fail("mqtt: connect " + options_.url + ": " + s.message());
    outer = std::move(*s);
    if (auto st = inner.listen(); !st) {
      outer->close();
      return fail("mqtt: connect " + options_.url + ": " + st.message());
    }
    host = "127.0.0.1";
    port = inner.port();
  }
  int rc = mosquitto_connect_async(mosq, host.c_str(), port, options_.keepAliveSeconds);
  int fd = rc == MOSQ_ERR_SUCCESS ? mosquitto_socket(mosq) : -1;
  if (rc != MOSQ_ERR_SUCCESS || fd < 0) {
    if (outer) outer->close();
    return fail("mqtt: connect " + options_.url + ": " +
                (rc != MOSQ_ERR_SUCCESS ? describe(rc) : std::string("no socket")));
  }
  if (outer) {
    auto accepted = inner.accept(fd, std::chrono::seconds(5));
    if (!accepted) {
      outer->close();
      return fail("mqtt: connect " + options_.url + ": " + accepted.message());
    }
    auto tunnel = std::make_shared<Tunnel>(loop_, std::move(*outer), *accepted);
    loop_.run([tunnel] { tunnel->start(); });
  }

  {
    std::lock_guard lock(timersMu_);
    std::weak_ptr<Client> weak = weak_from_this();
    connectTimeout_ = loop_.timers_.after(options_.connectTimeout, [weak] {
      auto self = weak.lock();
      if (!self || self->connected_.load()) return;
      self->loop_.run([self] {
        self->lose(MOSQ_ERR_TIMEOUT,
                   [&](const Loop::Registration&) { return !self->connected_.load(); });
      });
    });
  }
  auto* reg = new Loop::Registration(this, mosq, fd, url_.tls && !url_.websocket,
                                     loop_.generation_.fetch_add(1));
  loop_.run([this, reg, mosq, fd] {
    std::unique_lock lock(handleMu_);
    if (closed_.load() || !wanted_.load()) {
      delete reg;
      mosquitto_destroy(mosq);
      return;
    }
    if (mosq_) mosquitto_destroy(mosq_);
    delete reg_;
    mosq_ = mosq;
    reg_ = reg;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = reg;
    if (epoll_ctl(loop_.epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
      reg->events = ev.events;
      reg->live.store(true);
      loop_.registrations_.insert(reg);
      loop_.count_.fetch_add(1);
    }
  });
}

void Client::scheduleReconnect() {
  if (!wanted_.load() || closed_.load() || !options_.autoReconnect) return;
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
    (void)self->tasks_.spawn([self](std::stop_token stop) { self->attempt(false, stop); });
  });
}

void Client::connected(int rc) {
  // Network thread.
  if (rc != 0) {
    // The broker refused (the read that brought the answer fails next, and the loop reports the
    // end of the connection, which schedules the next attempt when one is due).
    CompletionPtr c;
    {
      std::lock_guard lock(completionsMu_);
      c = std::move(connecting_);
    }
    if (c)
      c->complete(Error(std::string("mqtt: connection refused: ") + mosquitto_connack_string(rc)));
    return;
  }
  {
    std::lock_guard lock(timersMu_);
    // Cancelling here would wait for a running time-out callback that waits for this thread.
    connectTimeout_ = Timer();
    backoff_ = std::chrono::milliseconds(1000);
  }
  connected_.store(true);
  everConnected_.store(true);
  CompletionPtr c;
  {
    std::lock_guard lock(completionsMu_);
    c = std::move(connecting_);
  }
  if (c) c->complete({});
  if (options_.onConnect) {
    auto self = shared_from_this();
    (void)tasks_.spawn([self](std::stop_token) { self->options_.onConnect(); });
  }
}

void Client::disconnected(int rc) {
  // Network thread; the registration has been dropped.
  bool was = connected_.exchange(false);
  failPending(rc == MOSQ_ERR_SUCCESS ? "disconnected" : "connection lost: " + describe(rc));
  CompletionPtr c;
  {
    std::lock_guard lock(completionsMu_);
    c = std::move(connecting_);
  }
  if (c) {
    c->complete(Error("mqtt: connect " + options_.url + ": " + describe(rc)));
    return;  // the first connection failed: no retry inside it
  }
  if (!wanted_.load() || closed_.load()) return;
  if (was) {
    std::lock_guard lock(timersMu_);
    attemptStarted_ = loop_.timers_.clock().steadyNow();  // the first retry waits a whole interval
  }
  if (was && options_.onConnectionLost) {
    auto self = shared_from_this();
    std::string why = describe(rc);
    (void)tasks_.spawn([self, why](std::stop_token) { self->options_.onConnectionLost(why); });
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

namespace {
CompletionPtr notConnected() {
  auto c = std::make_shared<Completion>();
  c->complete(Error("mqtt: not connected"));
  return c;
}
}  // namespace

CompletionPtr Client::Subscribe(const std::string& topic, int qos, MessageHandler handler) {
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
  std::unique_lock lock(handleMu_);
  if (!reg_ || !still(*reg_)) return;
  loop_.drop(reg_);
  lock.unlock();
  disconnected(rc);
}

void Client::Disconnect() {
  wanted_.store(false);
  {
    std::lock_guard lock(timersMu_);
    reconnect_.cancel();
    connectTimeout_.cancel();
  }
  loop_.runAndWait([this] {
    std::unique_lock lock(handleMu_);
    if (!mosq_) return;
    if (reg_ && connected_.load()) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_write(mosq_, 1);  // send DISCONNECT now; nobody waits for more
    }
    if (reg_) {
      loop_.drop(reg_);
      delete reg_;
      reg_ = nullptr;
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  });
  connected_.store(false);
  failPending("disconnected");
  CompletionPtr c;
  {
    std::lock_guard lock(completionsMu_);
    c = std::move(connecting_);
  }
  if (c) c->complete(Error("mqtt: disconnected"));
}

void Client::pauseReading() {
  loop_.run([self = shared_from_this()] {
    std::shared_lock lock(self->handleMu_);
    if (self->reg_ && self->loop_.registrations_.count(self->reg_)) {
      self->reg_->paused = true;
      self->loop_.updateInterest(self->reg_);
    }
  });
}

void Client::resumeReading() {
  loop_.run([self = shared_from_this()] {
    std::shared_lock lock(self->handleMu_);
    if (self->reg_ && self->loop_.registrations_.count(self->reg_)) {
      self->reg_->paused = false;
      self->loop_.updateInterest(self->reg_);
    }
  });
}

void Client::message(const mosquitto_message* m) {
  // Inside libmosquitto's read, under its callback lock: kept for deliver().
  inbox_.push_back(Received{
      m->topic ? m->topic : "",
      std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
      m->retain});
}

void Client::deliver() {
  if (inbox_.empty()) return;
  std::vector<Received> messages;
  messages.swap(inbox_);
  std::vector<MessageHandler> handlers;
  for (const auto& [topic, payload, retained] : messages) {
    handlers.clear();
    {
      std::lock_guard lock(routesMu_);
      for (const auto& [filter, handler] : routes_) {
        bool match = false;
        if (mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &match) ==
                MOSQ_ERR_SUCCESS &&
            match)
          handlers.push_back(handler);
      }
    }
    if (handlers.empty() && options_.retainedHandler) {
      options_.retainedHandler(topic, payload, retained);
      continue;
    }
    if (handlers.empty() && options_.defaultHandler) {
      options_.defaultHandler(topic, payload);
      continue;
    }
    for (auto& h : handlers) h(topic, payload);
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
