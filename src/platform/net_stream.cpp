/*
 * Socket and TLS helpers for dialling and talking to a host under a deadline that a stop request
 * can cut short. `resolve` copies each address's raw bytes, `beginConnect` starts a non-blocking
 * connect, `connectResult` reads its outcome once the socket is writable, and `connectTcp` chains
 * these over the addresses. `writeAll` and `readSome` retry plain or TLS I/O, sleeping in
 * `waitFor` whenever nothing moves. `beginTls` prepares a verifying TLS session on a connected
 * socket, and `stepTls` advances its handshake one step, which `startTls` repeats until it is
 * done.
 */
#include "platform/net_stream.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.hpp"

namespace klv::net {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest; with an empty queue the failure came
// from the system, so errno's text is used.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return std::strerror(errno);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Clamped at zero, so a past deadline makes poll return at once.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits until the socket is ready for `events`; false at the deadline or when stopped.
bool waitFor(int fd, short events, const Limit& limit) {
  // Polls in slices of at most 100 ms. With a deadline 250 ms away: 100, 100, 50, then no time is
  // left and the result is false. EINTR and a slice that merely ran out loop again.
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

}  // namespace

// SSL is freed before the context it was made from; the socket is closed separately. The fields
// are reset, so a second call does nothing.
void Stream::close() {
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
  ssl = nullptr;
  ctx = nullptr;
  fd = -1;
}

// AF_UNSPEC yields IPv4 and IPv6 addresses in the resolver's order; copying the sockaddr bytes
// lets them outlive freeaddrinfo.
Result<std::vector<Address>> resolve(const std::string& host, int portNumber) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(portNumber);
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Error(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::vector<Address> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    auto* raw = reinterpret_cast<const char*>(a->ai_addr);
    out.push_back(Address{a->ai_family, std::vector<char>(raw, raw + a->ai_addrlen)});
  }
  freeaddrinfo(list);
  if (out.empty()) return Error("lookup " + host + ": no address");
  return out;
}

Result<int> beginConnect(const Address& address) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                     static_cast<socklen_t>(address.bytes.size()));
  // EINPROGRESS is the usual outcome of a non-blocking connect; its result is read later with
  // connectResult.
  if (rc != 0 && errno != EINPROGRESS) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return Error(why);
  }
  // A failure to disable Nagle's delay is ignored.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Status connectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the deferred error of the connect; a failing getsockopt is reported through
  // errno instead.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Error(std::strerror(err));
  return {};
}

Result<int> connectTcp(const std::string& host, int portNumber, const Limit& deadline) {
  auto addresses = resolve(host, portNumber);
  if (!addresses) return addresses.error();
  std::string why = "no address";
  // An address that fails moves on to the next, but a time-out ends the whole dial because all
  // addresses share one deadline. The error keeps the last reason, e.g. "dial host:1883: connect
  // timed out".
  for (const auto& address : *addresses) {
    auto fd = beginConnect(address);
    if (!fd) {
      why = fd.message();
      continue;
    }
    if (!waitFor(*fd, POLLOUT, deadline)) {
      ::close(*fd);
      why = "connect timed out";
      break;
    }
    if (auto st = connectResult(*fd); !st) {
      why = st.message();
      ::close(*fd);
      continue;
    }
    return *fd;
  }
  return Error("dial " + host + ":" + std::to_string(portNumber) + ": " + why);
}

// Partial writes drop what was sent and retry at once; it waits only when nothing moved. A retried
// SSL_write may pass a shifted pointer because beginTls enables a moving write buffer.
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

// Returns at most 4096 bytes. An empty string means an orderly close (recv of 0 or a TLS close),
// so callers must treat it as end of stream.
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

Status beginTls(Stream& s, const std::string& host, const std::string& caFile) {
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (!s.ctx) return Error("tls: " + sslError());
  // Without a callback, SSL_VERIFY_PEER fails the handshake on an unverifiable chain. The result
  // of loading the system path is not checked.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  // The system's store, and the given bundle beside it.
  SSL_CTX_load_verify_locations(s.ctx, nullptr, crypto::kSystemCaPath);
  if (!caFile.empty() && SSL_CTX_load_verify_locations(s.ctx, caFile.c_str(), nullptr) != 1)
    return Error("tls: certificate authority " + caFile + ": " + sslError());
  s.ssl = SSL_new(s.ctx);
  if (!s.ssl) return Error("tls: " + sslError());
  SSL_set_mode(s.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_tlsext_host_name(s.ssl, host.c_str());
  // The certificate must name the host (or address) we dialled.
  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
  // Setting an IP succeeds only for a numeric host; otherwise the certificate is matched against
  // the name. SNI is sent in both cases.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) SSL_set1_host(s.ssl, host.c_str());
  SSL_set_fd(s.ssl, s.fd);
  return {};
}

// Returns 0 when the handshake is done, otherwise the poll event it waits for, so an event loop
// can drive it. A verification failure is reported before the generic handshake error.
Result<short> stepTls(Stream& s) {
  int rc = SSL_connect(s.ssl);
  if (rc == 1) return short(0);
  int err = SSL_get_error(s.ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return short(POLLIN);
  if (err == SSL_ERROR_WANT_WRITE) return short(POLLOUT);
  long verify = SSL_get_verify_result(s.ssl);
  if (verify != X509_V_OK)
    return Error(std::string("tls: certificate verify failed: ") +
                 X509_verify_cert_error_string(verify));
  return Error("tls: handshake: " + sslError());
}

Status startTls(Stream& s, const std::string& host, const std::string& caFile,
                const Limit& deadline) {
  if (auto st = beginTls(s, host, caFile); !st) return st;
  for (;;) {
    auto want = stepTls(s);
    if (!want) return want.error();
    if (*want == 0) return {};
    if (!waitFor(s.fd, *want, deadline)) return Error("tls: handshake timed out");
  }
}

// The first non-empty of the two variables, or empty when neither is set.
std::string caBundle() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

}  // namespace klv::net
