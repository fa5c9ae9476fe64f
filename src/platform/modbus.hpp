#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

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

// One Modbus TCP connection: MBAP frames over a non-blocking socket waited on with poll(), so
// that any descriptor number works; every answer is checked for its transaction, unit, function
// and exception before it is taken apart.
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
  // The last request failed because the server did not answer (or take it) in time.
  bool timedOut() const { return timedOut_; }

 private:
  using Clock = std::chrono::steady_clock;
  Connection(int fd, std::chrono::milliseconds io) : fd_(fd), io_(io) {}
  Status sendAll(std::string_view bytes, Clock::time_point deadline);
  Status receive(std::string& into, size_t count, Clock::time_point deadline);

  const int fd_;
  const std::chrono::milliseconds io_;
  std::atomic<bool> aborted_{false};
  uint16_t nextTransaction_ = 1;
  uint64_t requests_ = 0;
  bool timedOut_ = false;
};

// An answer frame (MBAP header and PDU) checked against its request: its transaction id,
// protocol id 0, the unit, the function; an exception answer is an error.
Result<std::string> checkAnswer(uint8_t unit, uint8_t requestFunction, std::string frame,
                                uint16_t transaction = 0);
// The payload of a read answer frame: byte 8 counts the bytes that follow.
Result<std::string> extractPayload(std::string_view frame);

}  // namespace klv::modbus
