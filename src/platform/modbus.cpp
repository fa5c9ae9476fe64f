/*
 * Speaks Modbus TCP over a non-blocking socket that is waited on with poll. Open resolves the host
 * and connects within the dial time-out, then sets keep-alive and no-delay. Read, WriteCoils and
 * WriteRegisters build a PDU and hand it to Transact. Transact frames it with the MBAP header,
 * sends it, reads the seven header bytes, then reads the rest by the length field, all against one
 * deadline set by the I/O time-out. checkAnswer and extractPayload validate the reply, and abort
 * shuts the socket down so that a wait in progress returns.
 */
#include "platform/modbus.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace klv::modbus {

namespace {

constexpr size_t kHeader = 7;  // MBAP header with the unit id
// The largest Modbus TCP frame: the 7-byte header plus a PDU of at most 253 bytes.
constexpr size_t kMaxAdu = 260;

// Modbus fields are big-endian, so 0x1234 becomes the bytes 0x12 then 0x34.
std::string be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

uint16_t readBe16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; errno tells why not.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Sets ETIMEDOUT itself, so callers can tell a missed deadline from a poll failure by errno.
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    // Each poll waits at most 60 s, after which the loop works out again what time is left, so
    // longer deadlines still hold. An EINTR retries with the time remaining.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A connected non-blocking socket to one of the host's addresses, within the dial time-out.
Result<int> dial(const Address& address, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Plain "tcp" leaves the family open, so getaddrinfo may return both IPv4 and IPv6 addresses.
  hints.ai_family = address.network == "tcp4"   ? AF_INET
                    : address.network == "tcp6" ? AF_INET6
                                                : AF_UNSPEC;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0)
    return Error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  auto deadline = Clock::now() + timeout;
  std::string why = "no address";
  // Tries each address in order. All of them share one deadline, so time spent on the first counts
  // against the rest. The message of the last failure is returned.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // A connect that succeeds at once returns the socket directly. Otherwise EINPROGRESS followed
    // by POLLOUT marks completion, and SO_ERROR tells whether it succeeded.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) return fd;
      // Putting the socket error into errno lets the line below report it as the reason.
      errno = error;
    }
    why = std::strerror(errno);
    ::close(fd);
  }
  return Error(why);
}

}  // namespace

Result<Address> parseAddress(std::string_view text) {
  Address a;
  std::string rest(text);
  if (auto scheme = rest.find("://"); scheme != std::string::npos) {
    a.network = rest.substr(0, scheme);
    rest = rest.substr(scheme + 3);
  }
  if (a.network != "tcp" && a.network != "tcp4" && a.network != "tcp6")
    return Error(fmt::format("unsupported network {}", a.network));
  // The last colon splits off the port, so an IPv6 host keeps its colons. "[::1]:502" gives the
  // host "[::1]", stripped to "::1", and the port "502".
  auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
    return Error(fmt::format("address {}: missing port in address", std::string(text)));
  a.host = rest.substr(0, colon);
  a.port = rest.substr(colon + 1);
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  return a;
}

Result<std::unique_ptr<Connection>> Connection::Open(const Address& address,
                                                     const Timeouts& timeouts) {
  auto fd = dial(address, timeouts.dial);
  if (!fd)
    return Error(fmt::format("dial {} {}:{}: {}", address.network, address.host, address.port,
                             fd.message()));
  int on = 1;
  // The keep-alive count is passed as is, both as idle time and as probe interval, and these two
  // options take seconds.
  int idle = static_cast<int>(timeouts.keepAlive.count());
  setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // No-delay sends each small request frame at once instead of holding it back to be merged with
  // later data.
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The Connection owns the descriptor from here on and closes it in its destructor.
  return std::unique_ptr<Connection>(new Connection(*fd, timeouts.io));
}

Connection::~Connection() {
  ::close(fd_);
}

void Connection::abort() {
  aborted_ = true;
  // Wakes a wait in progress; the descriptor stays open until the connection is destroyed.
  ::shutdown(fd_, SHUT_RDWR);
}

// Loops until every byte is sent. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error
// instead of a SIGPIPE.
Status Connection::sendAll(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, deadline))
      continue;
    // timedOut_ is set only for a missed deadline on a connection that was not aborted. After
    // abort the error reads "connection closed" whatever errno holds.
    timedOut_ = !aborted_ && errno == ETIMEDOUT;
    return Error(aborted_ ? std::string("connection closed")
                          : fmt::format("write: {}", std::strerror(errno)));
  }
  return {};
}

// Appends exactly count more bytes to into, reading at most kMaxAdu at a time, so a reply that
// arrives split over several segments is put back together.
Status Connection::receive(std::string& into, size_t count, Clock::time_point deadline) {
  while (count > 0) {
    char buffer[kMaxAdu];
    ssize_t n = ::recv(fd_, buffer, std::min(count, sizeof buffer), 0);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      count -= static_cast<size_t>(n);
      continue;
    }
    // With errno set here, the retry checks below do not match, and the close is reported as an
    // error.
    if (n == 0) errno = ECONNRESET;  // the server closed the connection
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLIN, deadline))
      continue;
    timedOut_ = !aborted_ && errno == ETIMEDOUT;
    return Error(aborted_ ? std::string("connection closed")
                          : fmt::format("read: {}", std::strerror(errno)));
  }
  return {};
}

// Our own exchange over poll(): libmodbus waits with select(), which aborts the process for a
// descriptor above 1023, and a service with many devices has thousands open.
Result<std::string> Connection::Transact(uint8_t unit, std::string_view pdu) {
  // Cleared first, so timedOut_ describes only this exchange.
  timedOut_ = false;
  if (aborted_) return Error("connection closed");
  // 253 bytes is the largest PDU that fits in a 260-byte frame.
  if (pdu.empty() || pdu.size() > 253) return Error("invalid request length");
  // The id wraps from 65535 back to 0. The server echoes it, and checkAnswer compares the two.
  const uint16_t transaction = nextTransaction_++;
  // The header holds the transaction id, protocol id 0, then the length of the unit id plus the
  // PDU. A 5-byte read request gives a length of 6.
  std::string frame = be16(transaction) + be16(0) + be16(static_cast<uint16_t>(pdu.size() + 1));
  frame.push_back(static_cast<char>(unit));
  frame.append(pdu);
  ++requests_;
  auto deadline = Clock::now() + io_;
  if (auto st = sendAll(frame, deadline); !st) return st.error();
  std::string answer;
  if (auto st = receive(answer, kHeader, deadline); !st) return st.error();
  // The length counts the unit id, already read as the seventh header byte, so length - 1 bytes
  // remain. The range 2 to 254 needs at least a function code and fits the rest within kMaxAdu.
  size_t length = readBe16(answer, 4);  // the unit id and the PDU
  if (length < 2 || length > kMaxAdu - kHeader + 1)
    return Error(fmt::format("modbus: invalid response length {}", length));
  if (auto st = receive(answer, length - 1, deadline); !st) return st.error();
  return checkAnswer(unit, static_cast<uint8_t>(pdu[0]), std::move(answer), transaction);
}

Result<std::string> checkAnswer(uint8_t unit, uint8_t requestFunction, std::string frame,
                                uint16_t transaction) {
  // Needs the header, the function code and one more byte. Byte 8 is either the exception code or
  // a read reply's byte count.
  if (frame.size() < kHeader + 2) return Error("response too short");
  if (readBe16(frame, 0) != transaction)
    return Error(fmt::format("modbus: response transaction id '{}' does not match request '{}'",
                             readBe16(frame, 0), transaction));
  if (readBe16(frame, 2) != 0)
    return Error(fmt::format("modbus: response protocol id '{}' does not match request '0'",
                             readBe16(frame, 2)));
  if (static_cast<uint8_t>(frame[6]) != unit)
    return Error(fmt::format("modbus: response unit id '{}' does not match request '{}'",
                             static_cast<uint8_t>(frame[6]), unit));
  uint8_t function = static_cast<uint8_t>(frame[7]);
  // An exception reply sets the high bit of the function code, so a request with 0x03 gets 0x83
  // back, and byte 8 carries the code.
  if (function == (requestFunction | 0x80))
    return Error(fmt::format("modbus: exception '{}' (function {})", static_cast<uint8_t>(frame[8]),
                             requestFunction));
  if (function != requestFunction)
    return Error(fmt::format("modbus: response function '{}' does not match request '{}'", function,
                             requestFunction));
  return frame;
}

// The payload is the count bytes after the byte count in byte 8; any bytes beyond them are
// ignored.
Result<std::string> extractPayload(std::string_view frame) {
  if (frame.size() < 9) return Error("response too short");
  if (frame.size() < 10) return Error("no payload data");
  size_t count = static_cast<uint8_t>(frame[8]);
  if (frame.size() < 9 + count) return Error("payload size mismatch");
  return std::string(frame.substr(9, count));
}

Result<std::string> Connection::Read(uint8_t unit, Function function, uint16_t address,
                                     uint16_t count) {
  auto frame =
      Transact(unit, std::string(1, static_cast<char>(function)) + be16(address) + be16(count));
  if (!frame) return frame.error();
  auto payload = extractPayload(*frame);
  if (!payload) return payload;
  // Bit reads pack eight values into a byte, while register reads take two bytes each. So 10 coils
  // need (10 + 7) / 8 = 2 bytes, and 10 registers need 20.
  size_t want =
      function == kReadCoils || function == kReadDiscreteInputs ? (count + 7u) / 8u : 2u * count;
  if (payload->size() != want)
    return Error(fmt::format("modbus: response data size '{}' does not match count '{}'",
                             payload->size(), want));
  return payload;
}

Status Connection::WriteCoils(uint8_t unit, uint16_t address, const std::vector<bool>& values) {
  // At most 1968 coils go in one write. Bits are packed low bit first, so values[0] is bit 0 of
  // byte 0 and values[9] is bit 1 of byte 1.
  if (values.empty() || values.size() > 1968) return Error("modbus: quantity out of range");
  std::string packed((values.size() + 7) / 8, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) packed[i / 8] = static_cast<char>(packed[i / 8] | (1 << (i % 8)));
  }
  std::string pdu = std::string(1, static_cast<char>(kWriteMultipleCoils)) + be16(address) +
                    be16(static_cast<uint16_t>(values.size())) +
                    std::string(1, static_cast<char>(packed.size())) + packed;
  auto frame = Transact(unit, pdu);
  return frame ? Status{} : Status(frame.error());
}

Status Connection::WriteRegisters(uint8_t unit, uint16_t address, std::string_view bytes) {
  // Each register is two bytes, so 246 bytes allow up to 123 registers per write. The bytes are
  // sent in the order given, each pair making one register.
  if (bytes.empty() || bytes.size() % 2 != 0 || bytes.size() > 246)
    return Error("modbus: quantity out of range");
  std::string pdu = std::string(1, static_cast<char>(kWriteMultipleRegisters)) + be16(address) +
                    be16(static_cast<uint16_t>(bytes.size() / 2)) +
                    std::string(1, static_cast<char>(bytes.size())) + std::string(bytes);
  auto frame = Transact(unit, pdu);
  return frame ? Status{} : Status(frame.error());
}

}  // namespace klv::modbus
