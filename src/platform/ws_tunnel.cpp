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

Tunnel::~Tunnel() {
  outer_.close();
  if (inner_ >= 0) ::close(inner_);
}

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
  if (!closed_) {
    flushInner();
    update();
  }
}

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
    if (closed_) return;
  }
  flushInner();
}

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
        toOuter_ += ws::clientFrame(ws::kPong, f.payload);
        break;
      case ws::kClose:
        toOuter_ += ws::clientFrame(ws::kClose, f.payload.substr(0, 2));
        flushOuter();
        return shut();
      default:
        break;
    }
  }
}

void Tunnel::readInner() {
  char buf[65536];
  for (int round = 0; round < 16 && toOuter_.size() < kHighWater; ++round) {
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

void Tunnel::flushOuter() {
  outerWantsWrite_ = false;
  while (!toOuter_.empty()) {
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
    toOuter_.erase(0, static_cast<size_t>(n));
  }
}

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

void Tunnel::update() {
  if (closed_) return;
  uint32_t outer = 0, inner = 0;
  if (toInner_.size() < kHighWater) outer |= EPOLLIN;
  if (!toOuter_.empty() || outerWantsWrite_) outer |= EPOLLOUT;
  if (toOuter_.size() < kHighWater) inner |= EPOLLIN;
  if (!toInner_.empty()) inner |= EPOLLOUT;
  loop_.rewatch(outerWatch_, outer);
  loop_.rewatch(innerWatch_, inner);
  // TLS may hold decrypted bytes the socket no longer reports.
  if ((outer & EPOLLIN) && outer_.ssl && SSL_pending(outer_.ssl) > 0) onOuter(EPOLLIN);
}

void Tunnel::shut() {
  if (closed_) return;
  closed_ = true;
  if (outerWatch_) loop_.unwatch(outerWatch_);
  if (innerWatch_) loop_.unwatch(innerWatch_);
  // libmosquitto sees the end of its connection now, not when the tunnel is freed.
  ::shutdown(inner_, SHUT_RDWR);
  ::shutdown(outer_.fd, SHUT_RDWR);
}

InnerEnd::~InnerEnd() {
  if (listen_ >= 0) ::close(listen_);
}

Status InnerEnd::listen() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return Error(std::string("websocket: socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Error(std::string("websocket: loopback listener: ") + std::strerror(errno));
  port_ = ntohs(a.sin_port);
  return {};
}

Result<int> InnerEnd::accept(int clientFd, std::chrono::milliseconds wait) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&own), &len) != 0)
    return Error(std::string("websocket: ") + std::strerror(errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return Error("websocket: the client did not reach the tunnel");
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd =
        ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only the socket libmosquitto opened may use the tunnel: another local process that
    // connects to the listener first is turned away.
    if (peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
  }
}

}  // namespace klv::mqtt
