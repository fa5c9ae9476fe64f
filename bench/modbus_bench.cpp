// Modbus TCP collections: 1000 subscribed registers spread over addresses 0..9999 of one server,
// read by the provider (batching, frame checks, value texts, values onto the bus) and by a bare
// libmodbus loop reading the same blocks.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "modbus_sim/modbus_server.hpp"
#include "providers/modbus_tcp/modbus_tcp.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

constexpr int kRegisters = 1000;
constexpr int kStep = 10;  // addresses 0, 10, ..., 9990
constexpr int kSpan = 120;

// The fewest reads that cover the addresses with spans of at most kSpan registers.
int minimumRequests() {
  int requests = 0, start = -kSpan - 1;
  for (int i = 0; i < kRegisters; ++i) {
    int a = i * kStep;
    if (a + 1 - start > kSpan) {
      ++requests;
      start = a;
    }
  }
  return requests;
}

struct Setup {
  sim::ModbusServer server;
  test::TempDir dir;
  manager::Registry registry = device::algorithms();
  std::unique_ptr<test::TestRuntime> rt;
  device::DevicePtr device;

  Setup() {
    auto options = test::TestRuntime::Options::forDirectory(dir.str(), registry);
    options.level = LogLevel::info;
    rt = std::make_unique<test::TestRuntime>(options);
    auto d = dir / "d1.globalid";
    std::filesystem::create_directories(d);
    Json provider = {{"code", "mb"},
                     {"algorithm", "provider_modbus_tcp"},
                     {"index", 1},
                     {"parameters", Json::array()}};
    provider["variables"] = {
        {"IP_ADDRESS",
         {{"name", "IP_ADDRESS"},
          {"type", "string"},
          {"value", "127.0.0.1:" + std::to_string(server.port())}}},
        {"CRONTAB", {{"name", "CRONTAB"}, {"type", "string"}, {"value", "0 0 0 1 1 *"}}}};
    test::writeFile(d / "0001.json", json::dump(provider));
    test::writeFile(d / "0002.json", json::dump(bench::registerMonitor(kRegisters, 0, kStep)));
    device = device::Device::New(rt->get(), "d1", d.string());
    device->Init();
  }
  ~Setup() {
    device->Stop();
    device->Destroy();
  }
  modbusTCP::ModbusTcp& provider() {
    return *dynamic_cast<modbusTCP::ModbusTcp*>(device->EquipmentById(1)->Action());
  }
};

void BM_ProviderCollection(benchmark::State& state) {
  Setup s;
  s.server.edit([](modbus_mapping_t& m) {
    for (int i = 0; i < 10000; ++i) m.tab_registers[i] = static_cast<uint16_t>(i);
  });
  uint64_t before = s.server.requests();
  for (auto _ : state) s.provider().collectNow();
  double perCollection =
      static_cast<double>(s.server.requests() - before) / static_cast<double>(state.iterations());
  state.counters["requests_per_collection"] = perCollection;
  state.counters["minimum_requests"] = minimumRequests();
  state.counters["registers_per_s"] = benchmark::Counter(
      static_cast<double>(kRegisters) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProviderCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same blocks read by libmodbus alone: one connection per collection, no values made.
void BM_BareLibmodbus(benchmark::State& state) {
  sim::ModbusServer server;
  std::vector<std::pair<int, int>> blocks;
  int start = -kSpan - 1, end = 0;
  for (int i = 0; i < kRegisters; ++i) {
    int a = i * kStep;
    if (a + 1 - start > kSpan) {
      if (start >= 0) blocks.emplace_back(start, end - start);
      start = a;
    }
    end = a + 1;
  }
  blocks.emplace_back(start, end - start);
  uint16_t regs[kSpan];
  for (auto _ : state) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port());
    modbus_set_slave(ctx, 1);
    modbus_connect(ctx);
    for (auto [a, n] : blocks) benchmark::DoNotOptimize(modbus_read_registers(ctx, a, n, regs));
    modbus_close(ctx);
    modbus_free(ctx);
  }
  state.counters["requests_per_collection"] = static_cast<double>(blocks.size());
  state.counters["registers_per_s"] = benchmark::Counter(
      static_cast<double>(kRegisters) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareLibmodbus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace klv

// Both loops share two cores with the server and the bus: runs are interleaved and repeated, and
// the medians compared. Flags given on the command line come later and win.
int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repeat = "--benchmark_repetitions=7";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {interleave.data(), repeat.data(), aggregates.data()});
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
