// A Modbus TCP simulator for trying the service without field equipment: holding register 0
// holds a temperature in tenths of a degree, 1 a counter, 2-3 a pressure as a float (ABCD), and
// coil 0 switches every ten seconds. Usage: klv-modbus-sim [port] (0 or none: a free port).
#include <modbus/modbus.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "modbus_sim/modbus_server.hpp"

namespace {
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) {
  stopping = 1;
}
}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  klv::sim::ModbusServer server(port);
  std::printf("modbus simulator listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  uint16_t counter = 0;
  auto started = std::chrono::steady_clock::now();
  while (!stopping) {
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    float pressure = static_cast<float>(2.5 + 0.2 * std::sin(t / 30));
    uint32_t bits;
    std::memcpy(&bits, &pressure, sizeof bits);
    server.edit([&](modbus_mapping_t& m) {
      m.tab_registers[0] = static_cast<uint16_t>(215 + std::lround(15 * std::sin(t / 60)));
      m.tab_registers[1] = counter;
      m.tab_registers[2] = static_cast<uint16_t>(bits >> 16);
      m.tab_registers[3] = static_cast<uint16_t>(bits & 0xffff);
      m.tab_bits[0] = (static_cast<int>(t) / 10) % 2;
    });
    ++counter;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  server.stop();
  return 0;
}
