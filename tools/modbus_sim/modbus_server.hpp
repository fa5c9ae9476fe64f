#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace klv::sim {

// A Modbus TCP server on a loopback port (libmodbus server side) with every table 10 000 entries
// long. It counts the requests it receives and can be told to misbehave, so clients can be tested
// against exceptions, silence, dropped connections and malformed answers.
class ModbusServer {
 public:
  enum class Fault {
    none,
    exception,         // answers every request with an exception code
    silence,           // reads requests and never answers
    disconnect,        // closes the connection on the next request
    shortFrame,        // sends a frame header and stops
    wrongTransaction,  // answers reads with another transaction id
    wrongByteCount,    // answers reads with two data bytes fewer than asked
  };
  struct Read {
    int function;
    int address;
    int quantity;
  };

  // Port 0 picks a free port.
  explicit ModbusServer(int port = 0);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  int port() const { return port_; }
  void setFault(Fault fault, int exceptionCode = 2);
  uint64_t requests() const { return requests_.load(); }
  uint64_t connections() const { return connections_.load(); }
  std::vector<Read> reads() const;
  void clearLog();

  // Access to the tables under the server's lock.
  void edit(const std::function<void(modbus_mapping_t&)>& fn);
  void setHolding(int address, uint16_t value);
  uint16_t holding(int address);
  void setCoil(int address, bool on);
  bool coil(int address);

  void stop();

 private:
  void loop();
  void answer(int fd, const uint8_t* query, int length);

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> connections_{0};
  mutable std::mutex mu_;
  Fault fault_ = Fault::none;
  int exception_ = 2;
  std::vector<Read> reads_;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace klv::sim
