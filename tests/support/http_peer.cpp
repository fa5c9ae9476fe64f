/*
 * Serves each loopback connection in turn on one background thread. The thread reads the request
 * head, sends a 200 head (with Content-Length or chunked), then sends the padded JSON body piece
 * by piece with `pause` between pieces. The destructor sets `stopping_` under `mu_` and notifies
 * `cv_`, so a pause in progress ends early and `serve` returns. `sent_` counts body bytes that
 * `send` accepted, and `finished_` counts connections closed, completed or not.
 */
#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace klv::test {

HttpPeer::HttpPeer(Script script) : script_(script) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left zero, so the kernel picks a free one, and `getsockname` reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor's join waits for the loop to notice
      // `stopping_`.
      int ready = ::poll(&p, 1, 50);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      if (ready <= 0) continue;
      // Connections are served one at a time: a second client waits in the listen backlog until
      // the first answer ends.
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
      ++finished_;
    }
  });
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  ::close(listener_);
}

std::string HttpPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool HttpPeer::pause() {
  std::unique_lock lock(mu_);
  // A zero pause skips the wait; otherwise the predicate lets the destructor cut the sleep short.
  if (script_.pause.count() > 0) cv_.wait_for(lock, script_.pause, [&] { return stopping_; });
  return !stopping_;
}

void HttpPeer::serve(int fd) {
  // Small buffers: what the peer counts as sent is close to what the client took.
  int buffer = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The request head, up to its blank line.
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // A client that sends no complete head within 5 s gets no answer, and the connection still
    // counts as finished.
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  head += script_.announceLength ? "Content-Length: " + std::to_string(script_.bodyBytes) + "\r\n"
                                 : std::string("Transfer-Encoding: chunked\r\n");
  head += "Connection: close\r\n\r\n";
  auto sendAll = [&](const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL: a client that closes mid-body yields an error here instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  if (!sendAll(head)) return;
  for (size_t at = 0; at < script_.bodyBytes;) {
    // Example: bodyBytes 10 and chunk 4 give pieces of 4, 4 and 2; the first starts with '{' and
    // the last ends with '}'.
    size_t n = std::min(script_.chunk, script_.bodyBytes - at);
    // "{", spaces, "}": valid JSON however long.
    std::string piece(n, ' ');
    if (at == 0) piece.front() = '{';
    if (at + n == script_.bodyBytes) piece.back() = '}';
    if (!script_.announceLength) {
      char size[32];
      // A chunk size is written in hex, so a 4096-byte piece is announced as "1000".
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      piece = size + piece + "\r\n";
    }
    if (!sendAll(piece)) return;
    // Only payload bytes are counted, never the chunk framing.
    sent_ += n;
    at += n;
    // No pause follows the last piece.
    if (at < script_.bodyBytes && !pause()) return;
  }
  // The zero-length chunk ends a chunked body.
  if (!script_.announceLength) sendAll("0\r\n\r\n");
}

}  // namespace klv::test
