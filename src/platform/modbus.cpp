#include "platform/modbus.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace klv::modbus {

namespace {

constexpr size_t kHeader = 7;  // MBAP header with the unit id

void setTimeout(modbus_t* ctx, std::chrono::milliseconds t) {
  auto ms = std::max<int64_t>(1, t.count());
  modbus_set_response_timeout(ctx, static_cast<uint32_t>(ms / 1000),
                              static_cast<uint32_t>(ms % 1000) * 1000);
}

std::string be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

uint16_t readBe16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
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
  modbus_t* ctx = modbus_new_tcp_pi(address.host.c_str(), address.port.c_str());
  if (!ctx)
    return Error(fmt::format("dial {} {}:{}: {}", address.network, address.host, address.port,
                             modbus_strerror(errno)));
  // libmodbus bounds its connect by the response time-out.
  setTimeout(ctx, timeouts.dial);
  if (modbus_connect(ctx) != 0) {
    std::string why = modbus_strerror(errno);
    modbus_free(ctx);
    return Error(
        fmt::format("dial {} {}:{}: {}", address.network, address.host, address.port, why));
  }
  setTimeout(ctx, timeouts.io);
  int fd = modbus_get_socket(ctx);
  int on = 1;
  int idle = static_cast<int>(timeouts.keepAlive.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  return std::unique_ptr<Connection>(new Connection(ctx));
}

Connection::~Connection() {
  modbus_close(ctx_);
  modbus_free(ctx_);
}

void Connection::abort() {
  aborted_ = true;
  // Wakes a receive in progress; the descriptor stays open until the connection is destroyed.
  ::shutdown(modbus_get_socket(ctx_), SHUT_RDWR);
}

Result<std::string> Connection::Transact(uint8_t unit, std::string_view pdu) {
  if (aborted_) return Error("connection closed");
  if (pdu.empty() || pdu.size() > 253) return Error("invalid request length");
  std::string raw;
  raw.reserve(pdu.size() + 1);
  raw.push_back(static_cast<char>(unit));
  raw.append(pdu);
  ++requests_;
  // libmodbus sends raw requests with transaction id 0.
  if (modbus_send_raw_request(ctx_, reinterpret_cast<const uint8_t*>(raw.data()),
                              static_cast<int>(raw.size())) < 0)
    return Error(fmt::format("write: {}", modbus_strerror(errno)));
  uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
  int n = modbus_receive_confirmation(ctx_, answer);
  if (n < 0)
    return Error(aborted_ ? std::string("connection closed")
                          : fmt::format("read: {}", modbus_strerror(errno)));
  std::string frame(reinterpret_cast<const char*>(answer), static_cast<size_t>(n));
  if (frame.size() < kHeader + 2) return Error("response too short");
  if (readBe16(frame, 0) != 0)
    return Error(fmt::format("modbus: response transaction id '{}' does not match request '0'",
                             readBe16(frame, 0)));
  if (readBe16(frame, 2) != 0)
    return Error(fmt::format("modbus: response protocol id '{}' does not match request '0'",
                             readBe16(frame, 2)));
  if (static_cast<uint8_t>(frame[6]) != unit)
    return Error(fmt::format("modbus: response unit id '{}' does not match request '{}'",
                             static_cast<uint8_t>(frame[6]), unit));
  uint8_t function = static_cast<uint8_t>(frame[7]);
  if (function == (static_cast<uint8_t>(pdu[0]) | 0x80))
    return Error(fmt::format("modbus: exception '{}' (function {})", static_cast<uint8_t>(frame[8]),
                             static_cast<uint8_t>(pdu[0])));
  if (function != static_cast<uint8_t>(pdu[0]))
    return Error(fmt::format("modbus: response function '{}' does not match request '{}'", function,
                             static_cast<uint8_t>(pdu[0])));
  return frame;
}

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
  size_t want =
      function == kReadCoils || function == kReadDiscreteInputs ? (count + 7u) / 8u : 2u * count;
  if (payload->size() != want)
    return Error(fmt::format("modbus: response data size '{}' does not match count '{}'",
                             payload->size(), want));
  return payload;
}

Status Connection::WriteCoils(uint8_t unit, uint16_t address, const std::vector<bool>& values) {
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
  if (bytes.empty() || bytes.size() % 2 != 0 || bytes.size() > 246)
    return Error("modbus: quantity out of range");
  std::string pdu = std::string(1, static_cast<char>(kWriteMultipleRegisters)) + be16(address) +
                    be16(static_cast<uint16_t>(bytes.size() / 2)) +
                    std::string(1, static_cast<char>(bytes.size())) + std::string(bytes);
  auto frame = Transact(unit, pdu);
  return frame ? Status{} : Status(frame.error());
}

}  // namespace klv::modbus
