// The cost every log record pays for credential masking in the logger core: the same records
// through the same core with and without the masking, in one run.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "platform/log.hpp"
#include "platform/redact.hpp"

namespace klv {

// The one way to switch the masking off: to measure what it costs.
struct UnmaskedLogCoreForBenchmark {
  static void switchOff(LogCore& core) { core.masking_ = false; }
};

namespace {

// Usual records: a request logged at debug level, a connection error with a URL, a plain
// event, and one that carries a credential to mask.
const char* const kLines[] = {
    "message method klv.get.parameters params "
    "{\"equipment_code\":\"boiler\",\"exp\":1765870000000}",
    "error connect to mqtt: mqtt: connect tcp://10.0.0.5:1883: Connection refused",
    "equipment started",
    "mqtt: connect tcp://klv:Pa55w0rd@10.0.0.5:1883: Connection refused",
};

void BM_RedactSecrets(benchmark::State& state) {
  const char* line = kLines[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(redactSecrets(line));
}
BENCHMARK(BM_RedactSecrets)->DenseRange(0, 3);

// A record with the usual fields through the core to a sink that drops it; range(1) 0 masks
// as the service does, 1 does not.
void BM_EmitRecord(benchmark::State& state) {
  auto core = std::make_shared<LogCore>();
  core->setSinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  if (state.range(1) == 1) UnmaskedLogCoreForBenchmark::switchOff(*core);
  Logger log = Logger(core)
                   .with("subsystem", "device")
                   .with("globalId", "d1")
                   .with("algorithm", "provider_mqtt_basic")
                   .with("index", 2);
  const char* line = kLines[state.range(0)];
  for (auto _ : state) log.error(line, {{"error", "connection refused"}});
  state.SetLabel(state.range(1) == 1 ? "unmasked" : "masked");
}
BENCHMARK(BM_EmitRecord)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

}  // namespace
}  // namespace klv

BENCHMARK_MAIN();
