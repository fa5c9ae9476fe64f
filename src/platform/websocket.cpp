#include "platform/websocket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace klv::ws {

namespace {

constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxHead = 16 << 10;

std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return std::strerror(errno);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits until the socket is ready for `events`; false at the deadline or when stopped.
struct Limit {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
};

bool waitFor(int fd, short events, const Limit& limit) {
  for (;;) {
    if (limit.stop.stop_requested()) return false;
    pollfd p{fd, events, 0};
    // Short slices, so that a stop is seen soon.
    int n = ::poll(&p, 1, std::min(remainingMs(limit.deadline), 100));
    if (n > 0) return true;
    if (n == 0 && remainingMs(limit.deadline) == 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

Result<int> connectTcp(const Endpoint& e, const Limit& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(e.port);
  if (int rc = getaddrinfo(e.host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Error(std::string("lookup ") + e.host + ": " + gai_strerror(rc));
  std::string why = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        why = "connect timed out";
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      freeaddrinfo(list);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    why = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(list);
  return Error("dial " + e.host + ":" + port + ": " + why);
}

// Blocking-style I/O with the deadline over a non-blocking stream.
Status writeAll(Stream& s, std::string_view bytes, const Limit& deadline) {
  while (!bytes.empty()) {
    ssize_t n;
    short want = POLLOUT;
    if (s.ssl) {
      n = SSL_write(s.ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        int err = SSL_get_error(s.ssl, static_cast<int>(n));
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Error(sslError());
        want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        n = 0;
      }
    } else {
      n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return Error(std::strerror(errno));
        n = 0;
      }
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    if (!bytes.empty() && n == 0 && !waitFor(s.fd, want, deadline)) return Error("write timed out");
  }
  return {};
}

// Some bytes; an empty result means the peer closed.
Result<std::string> readSome(Stream& s, const Limit& deadline) {
  char buf[4096];
  for (;;) {
    short want = POLLIN;
    if (s.ssl) {
      int n = SSL_read(s.ssl, buf, sizeof buf);
      if (n > 0) return std::string(buf, n);
      int err = SSL_get_error(s.ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN) return std::string();
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Error(sslError());
      want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    } else {
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, n);
      if (n == 0) return std::string();
      if (errno != EAGAIN && errno != EINTR) return Error(std::strerror(errno));
    }
    if (!waitFor(s.fd, want, deadline)) return Error("read timed out");
  }
}

Status startTls(Stream& s, const Endpoint& e, const Limit& deadline) {
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (!s.ctx) return Error("tls: " + sslError());
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  int ok = e.caFile.empty() ? SSL_CTX_load_verify_locations(s.ctx, nullptr, crypto::kSystemCaPath)
                            : SSL_CTX_load_verify_locations(s.ctx, e.caFile.c_str(), nullptr);
  if (ok != 1) return Error("tls: certificate authority: " + sslError());
  s.ssl = SSL_new(s.ctx);
  if (!s.ssl) return Error("tls: " + sslError());
  SSL_set_mode(s.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_tlsext_host_name(s.ssl, e.host.c_str());
  // The certificate must name the host (or address) we dialled.
  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, e.host.c_str()) != 1)
    SSL_set1_host(s.ssl, e.host.c_str());
  SSL_set_fd(s.ssl, s.fd);
  for (;;) {
    int rc = SSL_connect(s.ssl);
    if (rc == 1) return {};
    int err = SSL_get_error(s.ssl, rc);
    short want;
    if (err == SSL_ERROR_WANT_READ)
      want = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE)
      want = POLLOUT;
    else {
      long verify = SSL_get_verify_result(s.ssl);
      if (verify != X509_V_OK)
        return Error(std::string("tls: certificate verify failed: ") +
                     X509_verify_cert_error_string(verify));
      return Error("tls: handshake: " + sslError());
    }
    if (!waitFor(s.fd, want, deadline)) return Error("tls: handshake timed out");
  }
}

}  // namespace

std::string clientFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  unsigned char mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) std::memset(mask, 0x5a, sizeof mask);
  out.append(reinterpret_cast<const char*>(mask), 4);
  size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
  return out;
}

Status FrameReader::feed(std::string_view bytes, std::vector<Frame>& out) {
  buffer_.append(bytes);
  size_t at = 0;
  for (;;) {
    size_t left = buffer_.size() - at;
    if (left < 2) break;
    auto b = [&](size_t i) { return static_cast<unsigned char>(buffer_[at + i]); };
    bool fin = b(0) & 0x80;
    uint8_t opcode = b(0) & 0x0f;
    if (b(0) & 0x70) return Error("websocket: reserved bits set");
    if (b(1) & 0x80) return Error("websocket: masked frame from the server");
    uint64_t length = b(1) & 0x7f;
    size_t head = 2;
    if (length == 126) {
      if (left < 4) break;
      length = uint64_t(b(2)) << 8 | b(3);
      head = 4;
    } else if (length == 127) {
      if (left < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | b(2 + i);
      head = 10;
    }
    bool control = opcode >= 8;
    if (control && (length > 125 || !fin)) return Error("websocket: bad control frame");
    if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
        opcode != kPing && opcode != kPong)
      return Error("websocket: unknown opcode " + std::to_string(opcode));
    if (length > kMaxFrame) return Error("websocket: frame too large");
    if (left - head < length) break;
    out.push_back(Frame{opcode, fin, buffer_.substr(at + head, length)});
    at += head + length;
  }
  buffer_.erase(0, at);
  return {};
}

std::string newKey() {
  auto bytes = crypto::randomBytes(16);
  return crypto::base64Encode(bytes ? *bytes : std::string(16, 'k'));
}

std::string upgradeRequest(const std::string& hostHeader, const std::string& path,
                           const std::string& key) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

Status checkUpgradeResponse(std::string_view head, const std::string& key) {
  auto lines = strings::split(head, '\n');
  if (lines.empty()) return Error("websocket: empty answer");
  std::string status(strings::trim(lines[0]));
  auto parts = strings::split(status, ' ');
  if (parts.size() < 2 || !strings::startsWith(parts[0], "HTTP/1.") || parts[1] != "101")
    return Error("websocket: upgrade refused: " + strings::clip(status, 120));
  bool upgrade = false, connection = false;
  std::string accept;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = strings::lower(strings::trim(std::string_view(lines[i]).substr(0, colon)));
    std::string value(strings::trim(std::string_view(lines[i]).substr(colon + 1)));
    if (name == "upgrade") upgrade = strings::iequals(value, "websocket");
    if (name == "connection")
      connection = strings::lower(value).find("upgrade") != std::string::npos;
    if (name == "sec-websocket-accept") accept = value;
  }
  if (!upgrade || !connection) return Error("websocket: the answer does not upgrade");
  unsigned char digest[20];
  std::string material = key + kGuid;
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha1(), nullptr);
  if (accept != crypto::base64Encode(std::string_view(reinterpret_cast<char*>(digest), len)))
    return Error("websocket: wrong Sec-WebSocket-Accept");
  return {};
}

void Stream::close() {
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
  ssl = nullptr;
  ctx = nullptr;
  fd = -1;
}

Result<Stream> dial(const Endpoint& e, std::chrono::steady_clock::time_point until,
                    std::stop_token stop) {
  Limit deadline{until, stop};
  auto fd = connectTcp(e, deadline);
  if (!fd) return fd.error();
  Stream s;
  s.fd = *fd;
  auto fail = [&](Status st) {
    s.close();
    return st.error();
  };
  if (e.tls) {
    if (auto st = startTls(s, e, deadline); !st) return fail(st);
  }
  bool defaultPort = e.port == (e.tls ? 443 : 80);
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  std::string key = newKey();
  std::string request =
      upgradeRequest(defaultPort ? host : host + ":" + std::to_string(e.port), e.path, key);
  if (auto st = writeAll(s, request, deadline); !st)
    return fail(Error("websocket: " + st.message()));
  std::string answer;
  size_t end;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxHead) return fail(Error("websocket: answer head too large"));
    auto more = readSome(s, deadline);
    if (!more) return fail(Error("websocket: " + more.message()));
    if (more->empty()) return fail(Error("websocket: connection closed during the upgrade"));
    answer += *more;
  }
  if (auto st = checkUpgradeResponse(std::string_view(answer).substr(0, end), key); !st)
    return fail(st);
  s.early = answer.substr(end + 4);
  return s;
}

}  // namespace klv::ws
