#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

typedef struct _modbus modbus_t;

namespace klv::modbus {

// Function codes used here.
enum Function : uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteMultipleCoils = 15,
  kWriteMultipleRegisters = 16,
};

// "host:port" or "network://host:port"; without "://" the network is tcp.
struct Address {
  std::string network = "tcp";
  std::string host;
  std::string port;
};
Result<Address> parseAddress(std::string_view text);

struct Timeouts {
  std::chrono::milliseconds dial{5000};
  std::chrono::milliseconds io{3000};
  std::chrono::seconds keepAlive{15};
};

// One Modbus TCP connection. Requests go out as raw frames and answers are taken apart here:
// libmodbus hands back exception frames and frames of another transaction as if they were
// answers.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const Address& address, const Timeouts& timeouts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The whole answer frame (MBAP header, unit, function, data) of a request PDU (function and
  // data) sent to `unit`, checked for transaction, protocol, unit, function and exceptions.
  Result<std::string> Transact(uint8_t unit, std::string_view pdu);

  // The data bytes of a read (coils and discrete inputs: packed bits, least significant first).
  Result<std::string> Read(uint8_t unit, Function function, uint16_t address, uint16_t count);
  Status WriteCoils(uint8_t unit, uint16_t address, const std::vector<bool>& values);
  Status WriteRegisters(uint8_t unit, uint16_t address, std::string_view bytes);

  // Ends a request in progress from another thread; later requests fail at once.
  void abort();

  uint64_t requests() const { return requests_; }

 private:
  explicit Connection(modbus_t* ctx) : ctx_(ctx) {}
  modbus_t* ctx_;
  std::atomic<bool> aborted_{false};
  uint64_t requests_ = 0;
};

// The payload of a read answer frame: byte 8 counts the bytes that follow.
Result<std::string> extractPayload(std::string_view frame);

}  // namespace klv::modbus
