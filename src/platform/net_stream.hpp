#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Blocking-style client connections with a deadline and a stop, over non-blocking sockets: what
// a protocol written as "connect, write, read" needs (websocket upgrades, database clients).
namespace klv::net {

struct Limit {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
};

// A socket, with TLS over it when `ssl` is set.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  void close();
};

// A connected non-blocking TCP socket (no delay) to the first address of `host` that answers.
Result<int> connectTcp(const std::string& host, int port, const Limit& limit);
// TLS over the stream's socket, the certificate verified against the system's store and
// `caFile` (when given) and required to name `host` (a name or an address).
Status startTls(Stream& stream, const std::string& host, const std::string& caFile,
                const Limit& limit);

// The same in steps, for callers that wait on an event loop instead of a thread.
struct Address {
  int family = 0;
  std::vector<char> bytes;  // a sockaddr of `family`
};
// The addresses of `host` (a name lookup blocks for as long as the resolver takes).
Result<std::vector<Address>> resolve(const std::string& host, int port);
// A non-blocking socket whose connect to `address` has begun; writable once it is through.
Result<int> beginConnect(const Address& address);
// Whether a connect begun on `fd` succeeded (once it is writable).
Status connectResult(int fd);
Status beginTls(Stream& stream, const std::string& host, const std::string& caFile);
// One step of the TLS handshake: done, or the socket event it waits for (POLLIN or POLLOUT).
Result<short> stepTls(Stream& stream);
Status writeAll(Stream& stream, std::string_view bytes, const Limit& limit);
// Some bytes; empty when the peer closed.
Result<std::string> readSome(Stream& stream, const Limit& limit);

// The certificate bundle that outgoing TLS trusts besides the system's store: the file named by
// SSL_CERT_FILE or CURL_CA_BUNDLE, or empty.
std::string caBundle();

}  // namespace klv::net
