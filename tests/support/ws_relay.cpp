/*
 * Accepts loopback clients on an acceptor thread and gives each one a thread of its own. That
 * thread completes optional TLS, reads the upgrade head, answers according to the mode, sends a
 * ping, then connects to the broker on `brokerPort`. From then on it unmasks client frames into
 * raw broker bytes and wraps broker bytes into server frames. `open_`, guarded by `mu_`, lists the
 * sockets being served so that `dropAll` can shut them down. The destructor stops the acceptor
 * first, then drops every connection, then joins the threads.
 */
#include "support/ws_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/crypto.hpp"

namespace klv::test {

namespace {

// One side of a relayed connection: the client's socket, with TLS when the relay has it.
struct Side {
  int fd = -1;
  SSL* ssl = nullptr;
  // Bytes read, or 0 at the end.
  ssize_t read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : 0;
  }
  bool write(std::string_view b) {
    while (!b.empty()) {
      ssize_t w = ssl ? SSL_write(ssl, b.data(), static_cast<int>(b.size()))
                      : ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      // Stops at the first failed write; part of the data may already have gone out.
      if (w <= 0) return false;
      b.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // Bytes already decrypted inside the SSL object don't make the socket readable, so the relay
  // loop checks this before polling.
  bool pending() const { return ssl && SSL_pending(ssl) > 0; }
};

std::string serverFrame(std::string_view payload, uint8_t opcode = 2) {
  // The FIN bit is set with the opcode, and server frames carry no mask. A 5-byte payload gets
  // length byte 5; 300 gets 126 followed by 0x01 0x2C; above 65535, the marker is 127 followed by
  // eight big-endian length bytes.
  std::string out(1, static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(uint64_t(n) >> (8 * i)));
  }
  out.append(payload);
  return out;
}

std::string acceptFor(const std::string& key) {
  // The key plus the handshake's fixed suffix is hashed with SHA-1 and base64-encoded, as the
  // websocket upgrade requires.
  std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha1(), nullptr);
  return crypto::base64Encode(std::string_view(reinterpret_cast<char*>(digest), len));
}

}  // namespace

WsRelay::WsRelay(Options options) : options_(std::move(options)) {
  if (!options_.certFile.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, options_.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, options_.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_, 64);
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WsRelay::~WsRelay() {
  stop_.store(true);
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  // Shutting down the client sockets ends each serve thread's read or poll, so the joins below can
  // complete.
  dropAll();
  for (auto& t : threads_) t.join();
  ::close(listen_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string WsRelay::url(const std::string& host) const {
  return std::string(ctx_ ? "wss" : "ws") + "://" + host + ":" + std::to_string(port_) + "/mqtt";
}

size_t WsRelay::open() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void WsRelay::dropAll() {
  std::lock_guard lock(mu_);
  // Shutdown only: `serve`'s `finish` still owns each descriptor, closes it and removes it from
  // `open_`.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void WsRelay::acceptLoop() {
  while (!stop_.load()) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_.load()) return;
      continue;
    }
    ++accepted_;
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    // This runs under `mu_`, so `dropAll` sees the socket as soon as its thread exists; `threads_`
    // is guarded by the same lock.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void WsRelay::serve(int fd) {
  Side client{fd, nullptr};
  int broker = -1;
  auto finish = [&] {
    if (client.ssl) SSL_free(client.ssl);
    if (broker >= 0) ::close(broker);
    std::lock_guard lock(mu_);
    // The descriptor is removed and closed while `mu_` is held, so `dropAll` cannot shut down a
    // number that another connection has just been given.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  };
  if (ctx_) {
    client.ssl = SSL_new(ctx_);
    SSL_set_fd(client.ssl, fd);
    // A failed TLS handshake ends the connection before any HTTP is read.
    if (SSL_accept(client.ssl) != 1) return finish();
  }
  // The upgrade request, up to the blank line.
  std::string head;
  char buf[65536];
  // Reading stops at 16384 bytes even when no blank line has arrived, and the handshake goes on
  // with what was read.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = client.read(buf, sizeof buf);
    if (n <= 0) return finish();
    head.append(buf, static_cast<size_t>(n));
  }
  std::string key;
  if (auto at = head.find("Sec-WebSocket-Key: "); at != std::string::npos)
    key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  // The mode is read once for the handshake; the cut-in-frame check further down reads `mode_`
  // again.
  Mode mode = mode_.load();
  if (mode == Mode::refuse) {
    client.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return finish();
  }
  // A slow server: the answer waits, unless the client gives up (closes) first.
  if (auto hold = upgradeDelay_.load(); hold > 0) {
    pollfd p{fd, POLLIN, 0};
    // Data from the client ends the wait early. A peek that returns zero or fails means the client
    // closed, and the connection ends.
    if (::poll(&p, 1, static_cast<int>(hold)) > 0) {
      char probe;
      if (::recv(fd, &probe, 1, MSG_PEEK) <= 0) return finish();
    }
  }
  // In wrongKey mode the accept value is computed for another key, so it cannot match what the
  // client expects.
  std::string accept = mode == Mode::wrongKey ? acceptFor("other") : acceptFor(key);
  client.write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
  ++upgrades_;
  // Opcode 9 is a ping; the client's pong is counted further down.
  client.write(serverFrame("are you there", 9));  // a ping the client must answer
  broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(options_.brokerPort));
  // The broker is only contacted after the upgrade, and a refused broker connection ends the
  // client's connection too.
  if (::connect(broker, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return finish();
  std::string fromClient;  // frames not yet complete
  bool answered = false;   // the broker's first bytes went to the client
  bool kept = false;       // bytes read while the answer was held wait in fromClient
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {broker, POLLIN, 0}};
    // With TLS bytes already buffered, or with kept bytes waiting, the poll is skipped or made
    // non-blocking so those bytes are handled first.
    if (!client.pending() && ::poll(p, 2, kept ? 0 : 1000) < 0) return finish();
    bool readable = client.pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR));
    if (readable || kept) {
      kept = false;
      if (readable) {
        ssize_t n = client.read(buf, sizeof buf);
        if (n <= 0) return finish();
        fromClient.append(buf, static_cast<size_t>(n));
      }
      // Unmasks whole frames and passes their payload to the broker.
      for (;;) {
        if (fromClient.size() < 2) break;
        auto b = [&](size_t i) { return static_cast<unsigned char>(fromClient[i]); };
        uint8_t opcode = b(0) & 0x0f;
        // One unmasked frame clears `masked_` for good; parsing below still expects a four-byte
        // mask key.
        if (!(b(1) & 0x80)) masked_.store(false);
        uint64_t length = b(1) & 0x7f;
        size_t at = 2;
        if (length == 126) {
          if (fromClient.size() < 4) break;
          length = uint64_t(b(2)) << 8 | b(3);
          at = 4;
        } else if (length == 127) {
          if (fromClient.size() < 10) break;
          length = 0;
          for (int i = 0; i < 8; ++i) length = length << 8 | b(2 + i);
          at = 10;
        }
        // A frame needs its header, the 4-byte mask key and the whole payload: 0x82 0x85 followed
        // by five payload bytes makes at = 2, so 11 bytes are needed.
        if (fromClient.size() < at + 4 + length) break;
        std::string payload = fromClient.substr(at + 4, length);
        // Each payload byte is XORed with mask key byte i mod 4.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= fromClient[at + (i & 3)];
        fromClient.erase(0, at + 4 + length);
        if (opcode == 8) {
          // A close is answered with a close frame echoing the first two payload bytes (the status
          // code), then the connection ends.
          client.write(serverFrame(payload.substr(0, 2), 8));
          return finish();
        }
        if (opcode == 9) {
          client.write(serverFrame(payload, 10));
          continue;
        }
        if (opcode == 10) {
          ++pongs_;
          continue;
        }
        // Binary, text and continuation payloads go to the broker as plain bytes; frame boundaries
        // are not kept.
        size_t done = 0;
        while (done < payload.size()) {
          ssize_t w = ::send(broker, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
          if (w <= 0) return finish();
          done += static_cast<size_t>(w);
        }
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Only the broker's first readable moment is held.
      if (!answered) {
        answered = true;
        // The CONNACK waits; a client that gives up meanwhile ends the connection. What the
        // client sends meanwhile is kept for the frames below.
        if (auto hold = answerDelay_.load(); hold > 0) {
          pollfd c{fd, POLLIN, 0};
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
          while (std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // The poll waits at least 1 ms so it is never given zero or a negative time.
            if (::poll(&c, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) > 0) {
              ssize_t n = client.read(buf, sizeof buf);
              if (n <= 0) return finish();
              fromClient.append(buf, static_cast<size_t>(n));
              kept = true;
            }
          }
        }
      }
      ssize_t n = ::recv(broker, buf, sizeof buf, 0);
      if (n <= 0) return finish();
      // Each broker `recv` becomes one binary frame, so frames follow read boundaries rather than
      // MQTT packets.
      std::string frame = serverFrame(std::string_view(buf, static_cast<size_t>(n)));
      if (mode_.load() == Mode::cutInFrame) {
        // Half the frame plus one byte: a 7-byte frame sends 4 bytes.
        client.write(frame.substr(0, frame.size() / 2 + 1));
        return finish();
      }
      // Large messages go out in two fragments, as some servers send them.
      if (n > 1000) {
        // For a 1500-byte read, a 750-byte binary frame without FIN goes first, then a 750-byte
        // continuation frame (opcode 0) with FIN.
        size_t half = static_cast<size_t>(n) / 2;
        std::string a = serverFrame(std::string_view(buf, half));
        a[0] = 0x02;  // not final
        std::string b = serverFrame(std::string_view(buf + half, n - half), 0);
        if (!client.write(a) || !client.write(b)) return finish();
      } else if (!client.write(frame)) {
        return finish();
      }
    }
  }
}

}  // namespace klv::test
