#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/provider.hpp"
#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/cron.hpp"
#include "platform/modbus.hpp"

namespace klv::modbusTCP {

// How a register's bytes make a value.
enum class Kind { text, int16, uint16, int32, uint32, float32, int64, uint64, bit };

// Where the value's bytes (A = most significant) stand in the registers.
enum class ByteOrder { ABCD, CDAB, BADC, DCBA };

// One subscribed register.
struct Register {
  uint8_t SlaveId = 0;
  std::string Type;
  uint16_t Addr = 0;
  std::string Format;     // lower case
  std::string ByteOrder;  // as received
  Kind kind = Kind::uint16;
  modbus::Function function = modbus::kReadHoldingRegisters;
  modbusTCP::ByteOrder order = ByteOrder::ABCD;

  // Derives kind, function code and byte order from the texts.
  Status Calculate();
  // Registers (or bits) the value spans.
  uint16_t width() const;
};

// Register bytes of a commanded number, laid out by kind and byte order.
std::optional<std::string> ConvertToRegisterBytes(double value, Kind kind, ByteOrder order);
// The text of a value read from `bytes` (the register bytes, or one byte 0/1 for bits).
std::optional<std::string> ValueText(std::string_view bytes, Kind kind, ByteOrder order);

// The addressing attributes of this provider.
types::Attributes attributes();

// A read request of one collection: consecutive registers of one unit and function.
struct Batch {
  uint8_t unit;
  modbus::Function function;
  uint16_t start;
  uint16_t quantity;
  std::vector<std::pair<uint64_t, const Register*>> fields;
};
// Splits subscribed registers into as few reads as the span limit allows.
Result<std::vector<Batch>> split(const std::map<uint64_t, Register>& registers, uint16_t limit);

class Poller;

// The `provider_modbus_tcp` algorithm: polls one Modbus TCP server on a cron schedule.
class ModbusTcp final : public equipment::Algorithm, public equipment::RegisterAccess {
 public:
  explicit ModbusTcp(model::Runtime& runtime);
  ~ModbusTcp() override;

  bool New(equipment::Equipment& equipment) override;
  void Start() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return true; }
  bool Retained() const override { return false; }

  Result<std::string> ReadRegisters(std::stop_token stop, const std::string& type, uint8_t slaveId,
                                    uint16_t address, uint16_t count) override;
  Result<std::string> WriteRegisters(std::stop_token stop, const std::string& type, uint8_t slaveId,
                                     uint16_t address, const std::string& bytes) override;

  // For tests and benchmarks: the provider the bus sees, and one collection now.
  std::shared_ptr<bus::Provider> provider() const;
  void collectNow();

 private:
  std::shared_ptr<Poller> poller_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::modbusTCP
