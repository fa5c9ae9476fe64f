/*
 * Runs the websocket leg of an MQTT connection on the network loop. WsConnector moves through the
 * phases connecting, tls, sending, receiving and accepting, driven by one epoll watcher and
 * advanced in proceed(). On success it opens a loopback listener, learns through Ready which
 * socket libmosquitto connected with, accepts only that one, and gives the server stream and the
 * accepted socket to a new Tunnel. Tunnel copies bytes both ways, server frames unwrapped into
 * toInner_ and libmosquitto's bytes wrapped into binary frames in toOuter_. update() recomputes
 * both watch masks after every event.
 */
#include "platform/ws_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace klv::mqtt {

Tunnel::Tunnel(Loop& loop, ws::Stream outer, int inner)
    : loop_(loop), outer_(std::move(outer)), inner_(inner) {}

// The descriptors are closed only here; shut() merely shuts the sockets down.
Tunnel::~Tunnel() {
  outer_.close();
  if (inner_ >= 0) ::close(inner_);
}

// Must run once the tunnel is owned by a shared_ptr, because it calls shared_from_this. Frames
// that came with the handshake answer go through the reader first, so their data reaches
// libmosquitto before any newer server bytes.
void Tunnel::start() {
  std::weak_ptr<Tunnel> weak = weak_from_this();
  auto self = shared_from_this();
  // The watchers own the tunnel; it lives until both are removed.
  outerWatch_ = loop_.watch(outer_.fd, EPOLLIN, [self](uint32_t ev) { self->onOuter(ev); });
  innerWatch_ = loop_.watch(inner_, EPOLLIN, [self](uint32_t ev) { self->onInner(ev); });
  if (!outerWatch_ || !innerWatch_) return shut();
  if (!outer_.early.empty()) {
    std::vector<ws::Frame> list;
    if (!reader_.feed(outer_.early, list)) return shut();
    outer_.early.clear();
    frames(list);
  }
  // frames() shuts the tunnel if the early bytes held a close frame, and then nothing more may be
  // done.
  if (!closed_) {
    flushInner();
    update();
  }
}

// Pending output is flushed before reading, because a TLS write may have been waiting for this
// readiness. After the read, flushOuter runs again to send any close or pong that frames() queued.
void Tunnel::onOuter(uint32_t events) {
  if (closed_) return;
  if (events & EPOLLOUT) flushOuter();
  if (!closed_ && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) readOuter();
  if (!closed_) flushOuter();
  if (!closed_) update();
}

void Tunnel::onInner(uint32_t events) {
  if (closed_) return;
  if (events & EPOLLOUT) flushInner();
  if (!closed_ && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) readInner();
  if (!closed_) update();
}

// Reads at most 16 chunks per event so a busy server cannot hold the loop, and stops once toInner_
// reaches kHighWater. WANT_WRITE during a read means TLS needs the socket writable. That is kept
// in outerWantsWrite_ so update() asks for EPOLLOUT.
void Tunnel::readOuter() {
  char buf[65536];
  std::vector<ws::Frame> list;
  for (int round = 0; round < 16 && toInner_.size() < kHighWater; ++round) {
    ssize_t n;
    if (outer_.ssl) {
      int r = SSL_read(outer_.ssl, buf, sizeof buf);
      if (r <= 0) {
        int err = SSL_get_error(outer_.ssl, r);
        if (err == SSL_ERROR_WANT_READ) break;
        if (err == SSL_ERROR_WANT_WRITE) {
          outerWantsWrite_ = true;
          break;
        }
        return shut();  // closed or failed
      }
      n = r;
    } else {
      n = ::recv(outer_.fd, buf, sizeof buf, 0);
      if (n == 0) return shut();
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return shut();
      }
    }
    list.clear();
    if (!reader_.feed(std::string_view(buf, static_cast<size_t>(n)), list)) return shut();
    frames(list);
    // A close frame shuts the tunnel inside frames(), and after that nothing else may be touched.
    if (closed_) return;
  }
  flushInner();
}

// Applies the reader's pieces in order. Data pieces of every data opcode are simply appended, so a
// fragmented message and one split across reads give the same byte stream.
void Tunnel::frames(std::vector<ws::Frame>& list) {
  for (auto& f : list) {
    switch (f.opcode) {
      case ws::kBinary:
      case ws::kText:
      case ws::kContinuation:
        // MQTT is a byte stream: fragments and frame borders carry no meaning for it.
        toInner_ += f.payload;
        break;
      case ws::kPing:
        // Only the latest ping is answered while an answer waits: a server that pings and never
        // reads cannot make the answers pile up.
        pong_ = std::move(f.payload);
        break;
      case ws::kClose:
        // The close is answered by echoing at most the first two payload bytes, the status code,
        // before the tunnel shuts.
        toOuter_ += ws::clientFrame(ws::kClose, f.payload.substr(0, 2));
        flushOuter();
        return shut();
      default:
        break;
    }
  }
}

// Counterpart of readOuter for libmosquitto's socket: each chunk read becomes one binary frame.
// Reading stops while a pong waits, so no newer frame joins toOuter_ ahead of it.
void Tunnel::readInner() {
  char buf[65536];
  for (int round = 0; round < 16 && toOuter_.size() < kHighWater && !pong_; ++round) {
    ssize_t n = ::recv(inner_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // libmosquitto went away: say goodbye to the server.
      toOuter_ += ws::clientFrame(ws::kClose, std::string("\x03\xe8", 2));
      flushOuter();
      return shut();
    }
    if (n < 0) break;
    toOuter_ += ws::clientFrame(ws::kBinary, std::string_view(buf, static_cast<size_t>(n)));
  }
  flushOuter();
}

// Writes toOuter_ until it is empty or the socket blocks. Only a fully written buffer lets a
// pending pong become the next one, so a pong never splits a queued frame. After WANT_READ or
// WANT_WRITE, SSL_write is retried later with the same unchanged bytes. outerWantsWrite_ ends up
// set only when writability is what is awaited.
void Tunnel::flushOuter() {
  outerWantsWrite_ = false;
  for (;;) {
    if (toOuter_.empty()) {
      if (!pong_) return;
      toOuter_ = ws::clientFrame(ws::kPong, *pong_);
      pong_.reset();
    }
    ssize_t n;
    if (outer_.ssl) {
      int r = SSL_write(outer_.ssl, toOuter_.data(), static_cast<int>(toOuter_.size()));
      if (r <= 0) {
        int err = SSL_get_error(outer_.ssl, r);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          outerWantsWrite_ = err == SSL_ERROR_WANT_WRITE;
          return;
        }
        return shut();
      }
      n = r;
    } else {
      n = ::send(outer_.fd, toOuter_.data(), toOuter_.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          outerWantsWrite_ = true;
          return;
        }
        return shut();
      }
    }
    // Partial writes are normal, so only the prefix that was written is dropped.
    toOuter_.erase(0, static_cast<size_t>(n));
  }
}

// Partial sends to libmosquitto leave the rest in toInner_, which the next EPOLLOUT picks up.
void Tunnel::flushInner() {
  while (!toInner_.empty()) {
    ssize_t n = ::send(inner_, toInner_.data(), toInner_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return shut();
    }
    toInner_.erase(0, static_cast<size_t>(n));
  }
}

// The outer side reads while toInner_ is below kHighWater, and asks for EPOLLOUT while anything is
// queued or TLS needs it; the inner side mirrors this. When TLS already holds decrypted bytes,
// onOuter is called directly. It ends in update() again, and this recursion stops once those bytes
// are consumed or toInner_ reaches kHighWater.
void Tunnel::update() {
  if (closed_) return;
  uint32_t outer = 0, inner = 0;
  if (toInner_.size() < kHighWater) outer |= EPOLLIN;
  if (!toOuter_.empty() || pong_ || outerWantsWrite_) outer |= EPOLLOUT;
  // A pong goes out between two frames: no more is read from libmosquitto until it has.
  if (toOuter_.size() < kHighWater && !pong_) inner |= EPOLLIN;
  if (!toInner_.empty()) inner |= EPOLLOUT;
  loop_.rewatch(outerWatch_, outer);
  loop_.rewatch(innerWatch_, inner);
  // TLS may hold decrypted bytes the socket no longer reports.
  if ((outer & EPOLLIN) && outer_.ssl && SSL_pending(outer_.ssl) > 0) onOuter(EPOLLIN);
}

// Can be called repeatedly. Unwatching drops the callbacks that hold shared_ptrs to the tunnel,
// which is what lets it be freed.
void Tunnel::shut() {
  if (closed_) return;
  closed_ = true;
  if (outerWatch_) loop_.unwatch(outerWatch_);
  if (innerWatch_) loop_.unwatch(innerWatch_);
  // libmosquitto sees the end of its connection now, not when the tunnel is freed.
  ::shutdown(inner_, SHUT_RDWR);
  ::shutdown(outer_.fd, SHUT_RDWR);
}

// handshake_ is declared after endpoint_, so it is built from the moved-in endpoint, and the key
// and request are ready before start().
WsConnector::WsConnector(Loop& loop, ws::Endpoint endpoint, std::vector<net::Address> addresses,
                         Ready ready, Done done)
    : loop_(loop),
      endpoint_(std::move(endpoint)),
      addresses_(std::move(addresses)),
      ready_(std::move(ready)),
      done_(std::move(done)),
      handshake_(endpoint_) {}

WsConnector::~WsConnector() {
  // Normally aborted or over on the network thread; closing the sockets takes them out of epoll.
  stream_.close();
  if (listen_ >= 0) ::close(listen_);
}

void WsConnector::start() {
  nextAddress();
}

// Moving to the over phase makes any late event a no-op, and clearing both callbacks guarantees
// neither runs.
void WsConnector::abort() {
  phase_ = Phase::over;
  close();
  ready_ = nullptr;
  done_ = nullptr;
}

void WsConnector::close() {
  if (watch_) loop_.unwatch(watch_);
  if (listenWatch_) loop_.unwatch(listenWatch_);
  watch_ = listenWatch_ = nullptr;
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
  stream_.close();
}

// Reports at most once, because later failures find phase over and return. done_ is moved out
// before the call, so it is already empty while the callback runs.
void WsConnector::fail(const std::string& why) {
  if (phase_ == Phase::over) return;
  phase_ = Phase::over;
  close();
  auto done = std::move(done_);
  ready_ = nullptr;
  if (done) done(Error(why));
}

// One watcher serves every phase up to the upgrade, and later calls only change its mask. Its
// callback holds a weak pointer, so the loop never keeps the connector alive.
void WsConnector::watchFor(uint32_t events) {
  if (watch_) return loop_.rewatch(watch_, events);
  std::weak_ptr<WsConnector> weak = weak_from_this();
  watch_ = loop_.watch(stream_.fd, events, [weak](uint32_t ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  if (!watch_) fail("websocket: cannot watch the socket");
}

// Tries each resolved address in turn, skipping those whose connect cannot even begin and keeping
// the last error. When all of them fail, the message reads dial host:port: followed by that error,
// or no address when the list was empty.
void WsConnector::nextAddress() {
  if (watch_) loop_.unwatch(watch_);
  watch_ = nullptr;
  stream_.close();
  while (next_ < addresses_.size()) {
    auto fd = net::beginConnect(addresses_[next_++]);
    if (!fd) {
      lastError_ = fd.message();
      continue;
    }
    stream_.fd = *fd;
    phase_ = Phase::connecting;
    return watchFor(EPOLLOUT);
  }
  fail("dial " + endpoint_.host + ":" + std::to_string(endpoint_.port) + ": " +
       (lastError_.empty() ? std::string("no address") : lastError_));
}

// While connecting, it waits for writability or an error and then reads the connect outcome. A
// failure moves to the next address rather than ending the dial. Other phases go straight to
// proceed(), which resumes where it stopped.
void WsConnector::onEvent(uint32_t events) {
  if (phase_ == Phase::connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    if (auto st = net::connectResult(stream_.fd); !st) {
      lastError_ = st.message();
      return nextAddress();
    }
    if (endpoint_.tls) {
      if (auto st = net::beginTls(stream_, endpoint_.host, endpoint_.caFile); !st)
        return fail(st.message());
      phase_ = Phase::tls;
    } else {
      phase_ = Phase::sending;
    }
  }
  proceed();
}

// Runs phase after phase in one call until one blocks. It then re-arms the watcher for the
// direction that was asked for and returns.
void WsConnector::proceed() {
  for (;;) {
    switch (phase_) {
      case Phase::tls: {
        auto want = net::stepTls(stream_);
        if (!want) return fail(want.message());
        if (*want != 0) return watchFor(*want == POLLIN ? EPOLLIN : EPOLLOUT);
        phase_ = Phase::sending;
        break;
      }
      case Phase::sending: {
        const std::string& request = handshake_.request();
        // sent_ survives across events, so a partial write resumes at the right byte.
        while (sent_ < request.size()) {
          ssize_t n;
          uint32_t want = EPOLLOUT;
          if (stream_.ssl) {
            int r = SSL_write(stream_.ssl, request.data() + sent_,
                              static_cast<int>(request.size() - sent_));
            if (r <= 0) {
              int err = SSL_get_error(stream_.ssl, r);
              if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return fail("websocket: write failed");
              if (err == SSL_ERROR_WANT_READ) want = EPOLLIN;
              return watchFor(want);
            }
            n = r;
          } else {
            n = ::send(stream_.fd, request.data() + sent_, request.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
              if (errno == EAGAIN || errno == EINTR) return watchFor(want);
              return fail(std::string("websocket: ") + std::strerror(errno));
            }
          }
          sent_ += static_cast<size_t>(n);
        }
        phase_ = Phase::receiving;
        break;
      }
      case Phase::receiving: {
        char buf[4096];
        ssize_t n;
        if (stream_.ssl) {
          int r = SSL_read(stream_.ssl, buf, sizeof buf);
          if (r <= 0) {
            int err = SSL_get_error(stream_.ssl, r);
            if (err == SSL_ERROR_WANT_READ) return watchFor(EPOLLIN);
            if (err == SSL_ERROR_WANT_WRITE) return watchFor(EPOLLOUT);
            if (err == SSL_ERROR_ZERO_RETURN)
              return fail("websocket: connection closed during the upgrade");
            return fail("websocket: read failed");
          }
          n = r;
        } else {
          n = ::recv(stream_.fd, buf, sizeof buf, 0);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) return watchFor(EPOLLIN);
          if (n < 0) return fail(std::string("websocket: ") + std::strerror(errno));
          if (n == 0) return fail("websocket: connection closed during the upgrade");
        }
        // A chunk that completes the head may carry frames after it, and those go to stream_.early
        // for the tunnel.
        auto answer = handshake_.feed(std::string_view(buf, static_cast<size_t>(n)));
        if (!answer) break;  // more of the head to come
        if (!*answer) return fail(answer->message());
        stream_.early = std::move(handshake_.early);
        return listen();
      }
      default:
        return;
    }
  }
}

// Binding loopback with port 0 lets the kernel pick a free port. getsockname reads it back, and it
// is passed to Ready.
void WsConnector::listen() {
  // The stream goes to the tunnel, which watches it itself.
  if (watch_) loop_.unwatch(watch_);
  watch_ = nullptr;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return fail(std::string("websocket: socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail(std::string("websocket: loopback listener: ") + std::strerror(errno));
  phase_ = Phase::accepting;
  std::weak_ptr<WsConnector> weak = weak_from_this();
  listenWatch_ = loop_.watch(listen_, EPOLLIN, [weak](uint32_t) {
    if (auto self = weak.lock()) self->onListener();
  });
  if (!listenWatch_) return fail("websocket: cannot watch the loopback listener");
  // ready_ is moved out so it runs at most once; an aborted connector has none and fails.
  auto ready = std::move(ready_);
  auto client = ready ? ready(ntohs(a.sin_port)) : Result<int>(Error("websocket: aborted"));
  if (!client) return fail(client.message());
  clientFd_ = *client;
  onListener();  // a loopback connection is often queued already
}

// The peer of the wanted connection is libmosquitto's socket, so each accepted peer is compared
// with the local name of clientFd_.
void WsConnector::onListener() {
  if (phase_ != Phase::accepting) return;
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::getsockname(clientFd_, reinterpret_cast<sockaddr*>(&own), &len) != 0)
    return fail(std::string("websocket: ") + std::strerror(errno));
  for (;;) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd =
        ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing (more) queued: the next event
    // Only the socket libmosquitto opened may use the tunnel: another local process that
    // connects to the listener first is turned away.
    if (peer.sin_port != own.sin_port || peer.sin_addr.s_addr != own.sin_addr.s_addr) {
      ::close(fd);
      continue;
    }
    int one = 1;
    // Turning off Nagle forwards small MQTT packets without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    loop_.unwatch(listenWatch_);
    listenWatch_ = nullptr;
    ::close(listen_);
    listen_ = -1;
    phase_ = Phase::over;
    // stream_ is moved into the tunnel and reset, so this connector's close() no longer reaches
    // those descriptors.
    auto tunnel = std::make_shared<Tunnel>(loop_, std::move(stream_), fd);
    stream_ = ws::Stream();
    // The tunnel is started before done is called, so the caller receives it already watching both
    // sockets.
    tunnel->start();
    auto done = std::move(done_);
    if (done) done(tunnel);
    return;
  }
}

}  // namespace klv::mqtt
